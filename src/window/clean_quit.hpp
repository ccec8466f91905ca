#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"

namespace norvel::window {

// What closing the main window does with the settings as they are now.
enum class CloseAction { Prompt, Quit, HideToTray };
CloseAction close_action(const AppSettings& settings);

struct CleanQuitHooks {
  // From now on no connect or reconnect may begin; returns at once.
  std::function<void()> refuse_connections;
  // The engine's stop: clears the system proxy and stops the engine.
  std::function<boost::asio::awaitable<void>()> stop;
  // Ends a connect in progress (it cleans up after itself); returns at once.
  std::function<void()> cancel_connect;
  // Turns the system proxy off directly; used when the stop did not finish
  // within its share of the limit (a connect or a watchdog restart held the
  // engine). Blocking.
  std::function<Status()> clear_system_proxy;
  // Ends the event loop with the status (posted to the main thread).
  std::function<void(int)> exit;
};

// The regular way the program ends: stop the engine (clearing the system
// proxy) within a fixed limit, then exit with status 0. Runs at most once per
// process; later requests only leave a diagnostic line.
class CleanQuit {
 public:
  // Kept back from the limit for the direct proxy clear after a stop that
  // did not finish.
  static constexpr auto kDirectClearReserve = std::chrono::milliseconds(1000);

  CleanQuit(AsyncRuntime& async, const AppState& state, CleanQuitHooks hooks,
            std::chrono::milliseconds limit = limits::kCleanQuit);
  CleanQuit(const CleanQuit&) = delete;
  CleanQuit& operator=(const CleanQuit&) = delete;

  // Returns at once; the work runs on the asynchronous runtime. Any thread.
  void request();
  bool started() const { return started_.load(); }

 private:
  AsyncRuntime& async_;
  const AppState& state_;
  std::shared_ptr<const CleanQuitHooks> hooks_;
  std::chrono::milliseconds limit_;
  std::atomic<bool> started_{false};
};

}  // namespace norvel::window
