#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace norvel {

enum class ConnectionState : std::uint8_t {
  NotLoggedIn = 0,
  Disconnected = 1,
  Connecting = 2,
  Connected = 3,
  Disconnecting = 4,
  ConnectFailed = 5,
  CoreCrashed = 6,
};

// The member name; the page and event payloads use it as the state's value.
std::string_view state_name(ConnectionState state) noexcept;
std::optional<ConnectionState> state_from_name(std::string_view name) noexcept;

struct ConnectionSnapshot {
  ConnectionState state = ConnectionState::NotLoggedIn;
  std::optional<std::string> current_node;
  std::optional<std::uint32_t> current_delay_ms;

  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

// {"state", "currentNode", "currentDelayMs"} in that order, absent values as null.
nlohmann::ordered_json snapshot_json(const ConnectionSnapshot& snapshot);

}  // namespace norvel
