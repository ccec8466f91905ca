#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>

#include "core/sidecar.hpp"
#include "state/app_error.hpp"

namespace norvel {

// What the watchdog needs from the connection runtime that owns the engine.
struct WatchdogHooks {
  // A reference to the engine in the runtime's slot; null when the slot is empty.
  std::function<SidecarPtr()> current;
  // Takes the engine out of the slot (null when empty).
  std::function<SidecarPtr()> take;
  // Marks the connection CoreCrashed (no node, no delay).
  std::function<void()> mark_crashed;
  // Starts a fresh engine into the slot; true when one was started.
  std::function<boost::asio::awaitable<Result<bool>>()> restart;
  // Called after a successful restart with the new engine (the traffic
  // stream follows its new controller port).
  std::function<void(const SidecarPtr&)> restarted;
};

struct WatchdogTiming {
  std::chrono::milliseconds period{2000};
  std::chrono::milliseconds probe_timeout{5000};
  std::array<std::chrono::milliseconds, 3> backoff{std::chrono::milliseconds(500),
                                                   std::chrono::milliseconds(2000),
                                                   std::chrono::milliseconds(8000)};
  std::chrono::milliseconds stop_wait{2000};
};

// Probes the engine every period; two failures in a row count as a crash and
// restart it, at most three times without a healthy probe in between. Ends
// when the slot is empty, when restarts are exhausted, or when aborted.
boost::asio::awaitable<void> watchdog(WatchdogHooks hooks, WatchdogTiming timing = {});

}  // namespace norvel
