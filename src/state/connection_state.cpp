/*
 * Converts connection states to and from their names and builds the JSON form of a snapshot. Both
 * name lookups use one table, indexed by the enum's numeric value.
 */
#include "state/connection_state.hpp"

#include <array>

namespace norvel {

namespace {
// Order and length must match ConnectionState: a new state needs its name at the index equal to
// its value. Connected is 3, so its name is the fourth.
constexpr std::array<std::string_view, 7> kStateNames = {
    "NotLoggedIn",   "Disconnected",  "Connecting", "Connected",
    "Disconnecting", "ConnectFailed", "CoreCrashed"};
}

std::string_view state_name(ConnectionState state) noexcept {
  return kStateNames.at(static_cast<std::size_t>(state));
}

// The match is exact, including case: "Connecting" gives index 2, "connecting" gives nullopt.
std::optional<ConnectionState> state_from_name(std::string_view name) noexcept {
  for (std::size_t i = 0; i < kStateNames.size(); ++i) {
    if (kStateNames[i] == name) return static_cast<ConnectionState>(i);
  }
  return std::nullopt;
}

std::string manual_proxy_address(std::uint16_t port) {
  return "127.0.0.1:" + std::to_string(port);
}

nlohmann::ordered_json snapshot_json(const ConnectionSnapshot& snapshot) {
  nlohmann::ordered_json out;
  out["state"] = std::string(state_name(snapshot.state));
  // Both branches are wrapped because the conditional operator needs one common type.
  out["currentNode"] = snapshot.current_node ? nlohmann::ordered_json(*snapshot.current_node)
                                             : nlohmann::ordered_json(nullptr);
  out["currentDelayMs"] = snapshot.current_delay_ms
                              ? nlohmann::ordered_json(*snapshot.current_delay_ms)
                              : nlohmann::ordered_json(nullptr);
  out["manualProxy"] =
      snapshot.manual_proxy_port
          ? nlohmann::ordered_json(manual_proxy_address(*snapshot.manual_proxy_port))
          : nlohmann::ordered_json(nullptr);
  return out;
}

}  // namespace norvel
