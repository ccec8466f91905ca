#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "state/app_error.hpp"

namespace norvel::core {

// What one engine start needs in its profile besides the service's document.
struct ProfileParams {
  std::string controller_host;  // always "127.0.0.1"
  std::string secret;
  std::string log_level;  // "error", "warning" or "info"
  std::uint16_t mixed_port = 0;
  std::uint16_t controller_port = 0;
  // Base of the operator's geo data mirror; empty keeps the document's or
  // the engine's own download addresses.
  std::string geo_mirror = {};
};

// What sanitizing the service's nodes and groups removed.
struct SanitizeStats {
  std::size_t proxies_total = 0;
  std::size_t proxies_kept = 0;
  std::size_t proxy_nulls_removed = 0;
  std::size_t dropped_count = 0;
  // "label:reason" of the first eight dropped nodes, e.g. "hk-01/ss:invalid_port".
  std::vector<std::string> dropped;
  std::size_t group_nulls_removed = 0;
  std::size_t group_members_removed = 0;
  // Groups the engine would refuse, or left with no members.
  std::size_t groups_removed = 0;
  // Rules whose target no longer existed, sent through the selector group.
  std::size_t rules_redirected = 0;
  // Of the dropped nodes: types the engine does not know, names already taken.
  std::size_t unknown_types = 0;
  std::size_t duplicate_names = 0;

  bool removed_anything() const noexcept {
    return proxy_nulls_removed != 0 || dropped_count != 0 || group_nulls_removed != 0 ||
           group_members_removed != 0 || groups_removed != 0 || rules_redirected != 0;
  }
};

struct RuntimeProfile {
  std::string text;
  SanitizeStats stats;
};

// The profile the engine starts with: the subscription document with the
// client-owned keys set and the keys the program owns removed; nodes, groups,
// members and rule targets the engine would refuse removed or redirected; a
// "PROXY" selector group and the first group's rules routed through it.
// Writes the sanitize diagnostic line when something was removed.
// Errors (Internal): "yaml parse: …", "yaml top is not mapping", "yaml serialize: …".
Result<std::string> build_runtime_profile(std::string_view subscription,
                                          const ProfileParams& params);

// The same build with its statistics, writing no diagnostic line.
Result<RuntimeProfile> build_runtime_profile_with_stats(std::string_view subscription,
                                                        const ProfileParams& params);

// "config sanitize proxies_total=… dropped=…": the diagnostic line's text.
std::string sanitize_diagnostic(const SanitizeStats& stats);

}  // namespace norvel::core
