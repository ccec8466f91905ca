#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/app_handle.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel {

enum class ReconnectReason { NetworkUp, WakeFromSleep };
std::string_view reconnect_reason_name(ReconnectReason reason) noexcept;

struct NetworkWatchOptions {
  // Reached by a bare TCP handshake; the first that answers means online.
  std::vector<std::string> targets = {"1.1.1.1:443", "8.8.8.8:443"};
  std::chrono::milliseconds period{30000};
  // A pause that really took longer than this was a sleep of the machine.
  std::chrono::milliseconds wake_threshold{60000};
  std::chrono::milliseconds probe_limit{5000};
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
  // Replaces the TCP probe of `targets` (tests script the network with it).
  std::function<boost::asio::awaitable<bool>()> probe;
};

// Targets from NORVEL_PROBE_TARGETS ("host:port,host:port") when set, so
// demos and tests on a closed machine probe local listeners instead.
NetworkWatchOptions network_watch_options_from_env();

boost::asio::awaitable<bool> probe_online(std::vector<std::string> targets,
                                          std::chrono::milliseconds limit);

// Starts the connection again when the setting for `reason` allows it and
// the user had not disconnected.
using StartConnection = std::function<boost::asio::awaitable<Status>()>;
boost::asio::awaitable<Status> auto_reconnect(const AppState& state, const StartConnection& start,
                                              ReconnectReason reason);

// The process-long task: probe every period, announce changes, reconnect
// after the network returns or the machine wakes. `state` and `app` must
// outlive it.
boost::asio::awaitable<void> network_watch(const AppState& state, const AppHandle& app,
                                           StartConnection start, NetworkWatchOptions options = {});

}  // namespace norvel
