#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "async/limits.hpp"
#include "core/engine/sidecar.hpp"
#include "state/app_error.hpp"

namespace norvel {

enum class Restart {
  Started,    // a fresh engine is in the slot
  Abandoned,  // the user let go of the connection, or another engine took its place
};

// What the watchdog needs from the connection runtime that owns the engine.
// The runtime decides under its operation lock whether a crashed engine is
// still wanted; the watchdog only watches and counts.
struct WatchdogHooks {
  // A reference to the engine in the runtime's slot; null when the slot is empty.
  std::function<SidecarPtr()> current;
  // The engine crashed: CoreCrashed, stop it, start a fresh one (and its
  // traffic feed). Nothing happens when the crash no longer matters.
  std::function<boost::asio::awaitable<Result<Restart>>(SidecarPtr crashed)> restart;
  // Restarts ran out: CoreCrashed, and let go of the dead engine and
  // everything pointing at it.
  std::function<boost::asio::awaitable<void>(SidecarPtr crashed)> give_up;
  // A crash was seen and a restart will follow its back-off: the state must
  // stop saying Connected now, not after the back-off. Optional.
  std::function<boost::asio::awaitable<void>(SidecarPtr crashed)> crashed;
  // Upkeep while the engine is healthy (its output kept bounded), run every
  // `upkeep_every` healthy probes. Optional.
  std::function<boost::asio::awaitable<void>()> upkeep;
};

struct WatchdogTiming {
  std::chrono::milliseconds period = limits::kWatchdogPeriod;
  std::chrono::milliseconds probe_timeout = limits::kControllerCall;
  std::array<std::chrono::milliseconds, 3> backoff{
      limits::kWatchdogFirstBackoff, limits::kWatchdogSecondBackoff, limits::kWatchdogThirdBackoff};
  // Restarts are counted within this window, healthy probes or not: an
  // engine that dies a few seconds after each start is a crash loop.
  std::chrono::milliseconds restart_window = limits::kWatchdogRestartWindow;
  unsigned upkeep_every = 30;
};

// Probes the engine every period; two failures in a row count as a crash and
// restart it, at most three times within the restart window (a healthy
// probe in between does not start the count again). Ends when the slot is
// empty, when restarts are exhausted or abandoned, or when aborted.
boost::asio::awaitable<void> watchdog(WatchdogHooks hooks, WatchdogTiming timing = {});

}  // namespace norvel
