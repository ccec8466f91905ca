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
  // Connected, but the desktop has no proxy setting this program can write:
  // the loopback port (HTTP and SOCKS5) applications must be pointed at by
  // hand. Nothing when the system proxy is set, or not connected.
  std::optional<std::uint16_t> manual_proxy_port = std::nullopt;

  friend bool operator==(const ConnectionSnapshot&, const ConnectionSnapshot&) = default;
};

// {"state", "currentNode", "currentDelayMs", "manualProxy"} in that order,
// absent values as null; "manualProxy" is the address to set by hand
// ("127.0.0.1:7890").
nlohmann::ordered_json snapshot_json(const ConnectionSnapshot& snapshot);

// "127.0.0.1:<port>": where the engine serves HTTP and SOCKS5.
std::string manual_proxy_address(std::uint16_t port);

}  // namespace norvel
