#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/app_handle.hpp"
#include "state/connection_state.hpp"

namespace norvel {

namespace event {
inline constexpr std::string_view kConnectionStateChanged = "connection-state-changed";
inline constexpr std::string_view kTrafficUpdate = "traffic-update";
inline constexpr std::string_view kMihomoLog = "mihomo-log";
inline constexpr std::string_view kNodeChanged = "node-changed";
inline constexpr std::string_view kNetworkChanged = "network-changed";
inline constexpr std::string_view kUpdateDownloadProgress = "update-download-progress";
inline constexpr std::string_view kTokenInvalidated = "token-invalidated";
inline constexpr std::string_view kWindowStackChanged = "window-stack-changed";
inline constexpr std::string_view kClosePrompt = "close-prompt";
inline constexpr std::string_view kQuitPrompt = "quit-prompt";
inline constexpr std::string_view kNavigate = "navigate";
}  // namespace event

enum class NetworkKind : std::uint8_t {
  Wifi = 0,
  Ethernet = 1,
  Cellular = 2,
  Other = 3,
  Offline = 4
};
std::string_view network_kind_name(NetworkKind kind) noexcept;

// Payload builders: keys in the order the page expects, absent values as null.
namespace payload {
using Json = nlohmann::ordered_json;
Json traffic(std::uint64_t up, std::uint64_t down);
Json mihomo_log(std::string_view kind, std::string_view text, std::uint64_t ts_ms);
Json node_changed(std::string_view name, std::optional<std::uint32_t> delay_ms);
Json network_changed(bool online, NetworkKind kind);
Json download_progress(std::string_view source_name, std::uint64_t downloaded, std::uint64_t total);
Json token_invalidated(std::string_view reason);
Json window_stack(bool login_open, bool onboarding_open);
Json navigate(std::string_view path);
Json empty();
}  // namespace payload

// Fire and forget: a failed hand-over is logged as a warning and never
// reaches the caller.
void emit_event(const AppHandle& app, std::string_view name, const nlohmann::ordered_json& payload);

void emit_connection_state(const AppHandle& app, const ConnectionSnapshot& snapshot);
// An override is sent as given; without one the window's existence is asked.
// Callers that have just destroyed a window pass false, because the
// destruction may not be visible yet.
void emit_window_stack(const AppHandle& app, std::optional<bool> login_open = std::nullopt,
                       std::optional<bool> onboarding_open = std::nullopt);
void emit_navigate(const AppHandle& app, std::string_view path);
void emit_download_progress(const AppHandle& app, std::string_view source_name,
                            std::uint64_t downloaded, std::uint64_t total);

}  // namespace norvel
