#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "core/connection/tcp_probe.hpp"
#include "ipc/app_handle.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel {

enum class ReconnectReason { NetworkUp, WakeFromSleep };
std::string_view reconnect_reason_name(ReconnectReason reason) noexcept;

// A monotonic clock that goes on counting while the machine is suspended
// (CLOCK_BOOTTIME on Linux, mach_continuous_time on macOS). steady_clock
// stops during a suspend on Linux, so a pause timed with it never shows a
// sleep.
struct SuspendAwareClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<SuspendAwareClock>;
  static constexpr bool is_steady = true;
  static time_point now() noexcept;
};

struct NetworkWatchOptions {
  // Reached by a bare TCP handshake; the first that answers means online.
  std::vector<std::string> targets = {"1.1.1.1:443", "8.8.8.8:443"};
  std::chrono::milliseconds period = limits::kNetworkCheckPeriod;
  // A pause that really took longer than this was a sleep of the machine.
  std::chrono::milliseconds wake_threshold = limits::kWakeThreshold;
  std::chrono::milliseconds probe_limit = limits::kReachabilityProbe;
  // Times the pause; tests script it.
  std::function<SuspendAwareClock::time_point()> clock = &SuspendAwareClock::now;
  // Where the probe's name lookups run; required unless `probe` replaces it.
  boost::asio::thread_pool* lookup_pool = nullptr;
  BlockingLookup lookup = system_lookup;
  // Replaces the TCP probe of `targets` (tests script the network with it).
  std::function<boost::asio::awaitable<bool>()> probe;
};

// Targets from NORVEL_PROBE_TARGETS ("host:port,host:port") when set, so
// demos and tests on a closed machine probe local listeners instead.
NetworkWatchOptions network_watch_options_from_env();

// Whether any target ("host:port") takes a TCP connection within `limit`
// (its name lookup included, however the resolver behaves).
boost::asio::awaitable<bool> probe_online(std::vector<std::string> targets,
                                          std::chrono::milliseconds limit, ProbeLookups lookups);

// Brings the connection back; the runtime decides under its operation lock
// whether the user still wants to be connected.
using StartConnection = std::function<boost::asio::awaitable<Status>()>;

// Starts the connection again when the setting for `reason` allows it and
// the user had not disconnected.
boost::asio::awaitable<Status> auto_reconnect(std::shared_ptr<const AppState> state,
                                              StartConnection start, ReconnectReason reason);

// The process-long task: probe every period, announce changes, reconnect
// after the network returns or the machine wakes. The first check only sets
// the baseline (announced, but never counted as the network coming up). It shares what it uses, so
// it may outlive its starter; aborting its task ends the probe or reconnect
// it is waiting on with it.
boost::asio::awaitable<void> network_watch(std::shared_ptr<const AppState> state,
                                           std::shared_ptr<const AppHandle> app,
                                           StartConnection start, NetworkWatchOptions options = {});

}  // namespace norvel
