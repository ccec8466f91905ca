/*
 * Brings the connection back when the network returns or the machine wakes. network_watch loops
 * until its task is aborted: it times a pause with a clock that counts sleep, probes for the
 * network, announces a changed answer and calls auto_reconnect. That one weighs the setting for
 * the reason and the last known state before it calls the supplied start function. A failed
 * reconnect is only logged, and the next attempt waits for another change or wake.
 */
#include "core/connection/network_watch.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>

#if defined(__APPLE__)
#include <mach/mach_time.h>
#endif

#include "boot_log/log.hpp"
#include "ipc/events.hpp"

namespace norvel {

namespace asio = boost::asio;

namespace {

const Logger kLog{"core::network_watch"};

// "host:port" as an endpoint; nothing when it is not one.
std::optional<NodeEndpoint> endpoint_of(std::string_view target) {
  // The last colon splits, so earlier ones stay in the host: "a:b:443" gives "a:b" and 443. A
  // colon in front leaves no host and is refused.
  auto colon = target.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  unsigned port = 0;
  auto digits = target.substr(colon + 1);
  // Five digits keep the sum at 99999 or less, so it cannot overflow before the range check below.
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port == 0 || port > 65535) return std::nullopt;
  return NodeEndpoint{std::string(target.substr(0, colon)), static_cast<std::uint16_t>(port)};
}

// States from which a reconnect makes sense. A failed connect and a crashed engine count, since
// the user had not asked to be disconnected; Connecting falls to the default, as a start is
// already under way.
bool was_connected(ConnectionState state) {
  switch (state) {
    case ConnectionState::Connected:
    case ConnectionState::Disconnecting:
    case ConnectionState::ConnectFailed:
    case ConnectionState::CoreCrashed:
      return true;
    default:
      return false;
  }
}

}  // namespace

SuspendAwareClock::time_point SuspendAwareClock::now() noexcept {
#if defined(__APPLE__)
  // Asked for once, on the first call. With numer 125 and denom 3, 10 ticks give 3 * 125 = 375
  // plus 1 * 125 / 3 = 41, so 416 ns, the same as 1250 / 3.
  static const mach_timebase_info_data_t timebase = [] {
    mach_timebase_info_data_t info{};
    mach_timebase_info(&info);
    return info;
  }();
  const std::uint64_t ticks = mach_continuous_time();
  // Split so that ticks * numer cannot overflow.
  const std::uint64_t nanos = ticks / timebase.denom * timebase.numer +
                              ticks % timebase.denom * timebase.numer / timebase.denom;
  return time_point(duration(static_cast<rep>(nanos)));
#else
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return time_point(std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec));
#endif
}

std::string_view reconnect_reason_name(ReconnectReason reason) noexcept {
  return reason == ReconnectReason::NetworkUp ? "NetworkUp" : "WakeFromSleep";
}

NetworkWatchOptions network_watch_options_from_env() {
  NetworkWatchOptions options;
  const char* value = std::getenv("NORVEL_PROBE_TARGETS");
  if (value == nullptr || *value == '\0') return options;
  // A set value replaces the default targets rather than adding to them. One holding nothing but
  // commas leaves no target, and the probe then reports offline.
  options.targets.clear();
  std::string_view rest(value);
  while (!rest.empty()) {
    auto comma = rest.find(',');
    auto target = rest.substr(0, comma);
    if (!target.empty()) options.targets.emplace_back(target);
    // Has to leave here: npos + 1 wraps to 0, so remove_prefix would remove nothing and the loop
    // would not end.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return options;
}

// Targets are tried in turn, each with its own limit, so two silent ones can take twice the limit.
// A malformed target is passed over.
asio::awaitable<bool> probe_online(std::vector<std::string> targets,
                                   std::chrono::milliseconds limit, ProbeLookups lookups) {
  for (const auto& target : targets) {
    auto endpoint = endpoint_of(target);
    if (!endpoint) continue;
    if (co_await tcp_probe(std::move(*endpoint), limit, lookups)) co_return true;
  }
  co_return false;
}

// A skipped reconnect returns success, so the caller logs a warning only for a start that was
// tried and failed.
asio::awaitable<Status> auto_reconnect(std::shared_ptr<const AppState> state, StartConnection start,
                                       ReconnectReason reason) {
  const auto settings = state->settings();
  const bool allowed = reason == ReconnectReason::NetworkUp
                           ? settings.auto_reconnect_on_network_change
                           : settings.auto_reconnect_on_wake;
  const bool connected_before = was_connected(state->snapshot().state);
  const std::string reason_name(reconnect_reason_name(reason));
  if (!allowed || !connected_before) {
    kLog.debug(
        "auto-reconnect skipped",
        {{"reason", reason_name}, {"allowed", allowed}, {"was_connected", connected_before}});
    co_return Status{};
  }
  kLog.info("auto-reconnect: starting connection", {{"reason", reason_name}});
  co_return co_await start();
}

asio::awaitable<void> network_watch(std::shared_ptr<const AppState> state,
                                    std::shared_ptr<const AppHandle> app, StartConnection start,
                                    NetworkWatchOptions options) {
  std::optional<bool> previous;
  while (true) {
    const auto before = options.clock();
    asio::steady_timer pause(co_await asio::this_coro::executor, options.period);
    co_await pause.async_wait(asio::use_awaitable);
    // Covers the pause alone; a slow probe or reconnect is not mistaken for sleep. With a
    // threshold of 15 s, a 5 s pause that measures 60 s counts as a wake.
    const auto slept = options.clock() - before;
    const bool woke = slept > options.wake_threshold;

    bool online = false;
    if (options.probe) {
      online = co_await options.probe();
    } else if (options.lookup_pool != nullptr) {
      ProbeLookups lookups{*options.lookup_pool, options.lookup};
      online = co_await probe_online(options.targets, options.probe_limit, lookups);
    }
    // An empty optional differs from false as well, so the first check enters here even when it
    // finds the machine offline.
    if (previous != online) {
      // The first check only sets the baseline: the page learns the state,
      // but a network that was there all along never "came up".
      const bool first = !previous.has_value();
      // Stored before the reconnect is awaited, so a failed one is not repeated in the next round.
      previous = online;
      emit_event(
          *app, event::kNetworkChanged,
          payload::network_changed(online, online ? NetworkKind::Other : NetworkKind::Offline));
      if (first) {
        kLog.debug("network watch baseline", {{"online", online}});
      } else if (online) {
        auto reconnected = co_await auto_reconnect(state, start, ReconnectReason::NetworkUp);
        if (!reconnected)
          kLog.warn("auto-reconnect on network-up failed", {{"e", reconnected.error().debug()}});
      } else {
        kLog.info("network went offline; not reconnecting");
      }
    }
    // A wake that finds no network is not carried over; the network's return then reconnects as
    // NetworkUp. When both happen in one round, both reconnects are tried, each under its own
    // setting.
    if (woke && online) {
      kLog.info(
          "wake-from-sleep detected",
          {{"elapsed_ms", std::chrono::duration_cast<std::chrono::milliseconds>(slept).count()}});
      auto reconnected = co_await auto_reconnect(state, start, ReconnectReason::WakeFromSleep);
      if (!reconnected)
        kLog.warn("auto-reconnect on wake failed", {{"e", reconnected.error().debug()}});
    }
  }
}

}  // namespace norvel
