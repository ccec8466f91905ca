/*
 * Answers membership questions about node and group types from fixed tables, by exact,
 * case-sensitive comparison, so an unlisted spelling counts as unknown.
 */
#include "core/profile/engine_node_types.hpp"

#include <algorithm>
#include <array>

namespace norvel::core {
namespace {

// The engine's proxy parser at kNodeTypesEngineVersion.
constexpr std::array<std::string_view, 17> kNodeTypes = {
    "ss",        "ssr",  "socks5", "http",   "vmess", "vless", "snell", "trojan", "hysteria",
    "hysteria2", "wireguard", "tuic", "direct", "dns", "reject", "ssh",   "mieru"};

// These also stand in `kNodeTypes`: the profile check asks first whether a type is known, and only
// then whether its server and port can be skipped.
constexpr std::array<std::string_view, 3> kEndpointless = {"direct", "dns", "reject"};

constexpr std::array<std::string_view, 4> kGroupTypes = {"select", "url-test", "fallback",
                                                         "load-balance"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view value) noexcept {
  return std::find(list.begin(), list.end(), value) != list.end();
}

}  // namespace

bool engine_knows_node_type(std::string_view type) noexcept { return listed(kNodeTypes, type); }

bool node_type_has_no_endpoint(std::string_view type) noexcept {
  return listed(kEndpointless, type);
}

bool engine_knows_group_type(std::string_view type) noexcept { return listed(kGroupTypes, type); }

}  // namespace norvel::core
