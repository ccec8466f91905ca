#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "async/turn_queue.hpp"
#include "core/engine/api.hpp"
#include "core/engine/sidecar.hpp"
#include "core/engine/streams.hpp"
#include "core/engine/watchdog.hpp"
#include "core/subscription/subscription.hpp"
#include "ipc/app_handle.hpp"
#include "platform/system_proxy.hpp"
#include "state/app_state.hpp"

namespace norvel {

struct VpnRuntimeOptions {
  std::filesystem::path program;  // the engine program (engine_program())
  std::chrono::milliseconds connect_limit = limits::kConnect;
  // Each blocking step: platform tools, settings and last-node writes, log copies.
  std::chrono::milliseconds platform_step_limit = limits::kBlockingPlatformStep;
  SubscribeUrlStore keychain;  // the keychain's subscribe URL entry
  SubscriptionFetchOptions subscription;
  std::chrono::milliseconds readiness_limit = limits::kEngineReadiness;
  WatchdogTiming watchdog;
  StreamOptions streams;
};

// The connection engine: connect and disconnect as whole sequences, one at
// a time, the running engine in its slot, and the background tasks that
// belong to it. Lives as long as the process.
//
// Requests that change the connection (start, stop, node choice, mode
// switch, reconnects) take effect in the order they were made: each takes a
// Ticket, a place in one line, when it is made (on the caller's thread,
// before any task is spawned), and runs when its Turn comes. A stop request
// also ends the connect in progress and every start queued before it, so a
// Disconnect answers at once and no engine starts after it.
//
// What the user wants (connected or not) is kept apart from what is
// happening: start() and stop() record it in their turn, and everything
// that connects on its own (the watchdog's restart, the reconnect after a
// network change or a wake) checks it in its own turn before acting.
class VpnRuntime : public std::enable_shared_from_this<VpnRuntime> {
 public:
  // A place in the line of connection changes.
  struct Ticket {
    TurnQueue::Ticket place;
    std::uint64_t stops_before = 0;  // stop requests made before this one
  };
  // A turn being held: what runs under it runs alone.
  struct Turn {
    TurnQueue::Ticket held;
    std::uint64_t stops_before = 0;
  };

  VpnRuntime(AsyncRuntime& async, AppState& state, const AppHandle& app,
             std::shared_ptr<platform::SystemProxy> system_proxy, VpnRuntimeOptions options);
  VpnRuntime(const VpnRuntime&) = delete;
  VpnRuntime& operator=(const VpnRuntime&) = delete;

  // A place for a start, a node choice, a mode switch or a reconnect.
  Ticket request_change();
  // A place for a stop. Also cancels the connect in progress and marks every
  // start queued before it as given up: those fail with "connection start
  // cancelled" without starting anything.
  Ticket request_stop();
  // Waits until every request made before `ticket` has taken effect.
  boost::asio::awaitable<Turn> wait_turn(Ticket ticket);

  // The user wants to be connected: connects, and starts the watchdog and
  // the traffic stream with the engine. A null engine means one was running
  // already and nothing was started. Without a ticket, the request is made
  // by this call.
  boost::asio::awaitable<Result<SidecarPtr>> start() { return start(request_change()); }
  boost::asio::awaitable<Result<SidecarPtr>> start(Ticket ticket);
  boost::asio::awaitable<Result<SidecarPtr>> start(Turn& turn);
  // The user wants to be disconnected: tears everything down; never fails.
  boost::asio::awaitable<void> stop() { return stop(request_stop()); }
  boost::asio::awaitable<void> stop(Ticket ticket);
  boost::asio::awaitable<void> stop(Turn& turn);
  // Connects as start() does, but only while the user still wants to be
  // connected (the last of start/stop was a start); otherwise does nothing
  // and returns a null engine. For reconnects nobody asked for just now.
  boost::asio::awaitable<Result<SidecarPtr>> reconnect_if_wanted() {
    return reconnect_if_wanted(request_change());
  }
  boost::asio::awaitable<Result<SidecarPtr>> reconnect_if_wanted(Ticket ticket);
  // The user's wish as last recorded; a hint for logs and gates, since it
  // may change right after. reconnect_if_wanted() decides in its turn.
  bool wants_connection() const noexcept { return wants_connection_.load(); }

  // Ends a connect in progress the way its time limit would: the connect
  // cleans up after itself (system proxy cleared, engine stopped) and fails
  // with "connection start cancelled". Returns at once; nothing to do when no
  // connect runs. A stop() queued behind the connect then runs as usual.
  void cancel_connect();

  // The program is quitting: every later start, reconnect and restart is
  // refused (a start already waiting for its turn included).
  void refuse_connections() noexcept { quitting_.store(true); }

  // Selects a node of the running engine and remembers it, in its turn.
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> select_node(std::string node) {
    return select_node(std::move(node), request_change());
  }
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> select_node(std::string node,
                                                                           Ticket ticket);
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> select_node(std::string node,
                                                                           Turn& turn);
  // A controller client for the running engine, or CoreNotRunning.
  Result<MihomoApi> current_api() const;
  SidecarPtr current_engine() const;

  // The log stream slot, driven by the log commands.
  Status start_log_stream(std::string level);
  void stop_log_stream();

 private:
  // Every *_locked member runs with a turn held by its caller.
  boost::asio::awaitable<Result<SidecarPtr>> connect_locked(const Turn& turn);
  boost::asio::awaitable<Result<SidecarPtr>> start_inner_locked(const Turn& turn);
  // When the connect must give up; a start fetching geo data moves it later.
  using ConnectDeadline = std::atomic<std::chrono::steady_clock::time_point>;
  boost::asio::awaitable<Result<SidecarPtr>> start_after_connecting(
      std::shared_ptr<const std::atomic<bool>> abandoned,
      std::shared_ptr<ConnectDeadline> deadline);
  // Ends at the deadline as it stands then, or when a stop cancels the connect.
  boost::asio::awaitable<void> wait_connect_limit(std::shared_ptr<boost::asio::steady_timer> timer,
                                                  std::shared_ptr<ConnectDeadline> deadline);
  boost::asio::awaitable<void> clean_up_failed_start_locked();
  bool superseded(const Turn& turn) const;

  // The watchdog's way in; each waits for its own turn.
  static boost::asio::awaitable<Result<Restart>> restart_for_watchdog(
      std::weak_ptr<VpnRuntime> weak, SidecarPtr crashed);
  static boost::asio::awaitable<void> give_up_for_watchdog(std::weak_ptr<VpnRuntime> weak,
                                                           SidecarPtr crashed);
  static boost::asio::awaitable<void> crash_seen_for_watchdog(std::weak_ptr<VpnRuntime> weak,
                                                              SidecarPtr crashed);
  boost::asio::awaitable<Result<Restart>> restart_after_crash(SidecarPtr crashed);
  boost::asio::awaitable<void> give_up_after_crash(SidecarPtr crashed);
  boost::asio::awaitable<void> note_crash(SidecarPtr crashed);
  bool crash_still_matters_locked(const SidecarPtr& crashed) const;

  boost::asio::awaitable<Status> platform_step(const char* name, std::function<Status()> step);
  // A system proxy call: one at a time and in order, so a clear never runs
  // before a set that an abandoned connect left running.
  boost::asio::awaitable<Status> proxy_step(const char* name, std::function<Status()> step);
  boost::asio::awaitable<Status> clear_system_proxy();
  // Keeps on disk whether the program is connected, for the next start's
  // connect; a write that fails only costs that.
  boost::asio::awaitable<void> remember_session_end(bool connected);
  boost::asio::awaitable<void> bound_engine_output();
  boost::asio::awaitable<void> save_effective_mode();
  boost::asio::awaitable<std::optional<std::string>> node_to_show();

  void spawn_watchdog_locked();
  void spawn_traffic_stream_locked(const SidecarPtr& engine);
  void replace_task(TaskHandle& slot, TaskHandle task);
  void abort_task(TaskHandle& slot);
  void abort_background_tasks();
  SidecarPtr take_engine();

  AsyncRuntime& async_;
  AppState& state_;
  const AppHandle& app_;
  std::shared_ptr<platform::SystemProxy> system_proxy_;
  VpnRuntimeOptions options_;
  boost::asio::strand<boost::asio::thread_pool::executor_type> proxy_calls_;

  TurnQueue turns_;
  // Written only in a turn; atomic for the readers outside it.
  std::atomic<bool> wants_connection_{false};
  std::atomic<bool> quitting_{false};
  // What remember_session_end() last wrote; read and written only in a turn.
  std::optional<bool> remembered_session_end_;
  mutable std::mutex slots_mutex_;  // never held across a wait
  // Stop requests made so far; a start that began before the latest one is
  // given up. Guarded by slots_mutex_, like the connect's timer below.
  std::uint64_t stops_requested_ = 0;
  SidecarPtr engine_;
  TaskHandle watchdog_task_;
  TaskHandle traffic_task_;
  TaskHandle log_task_;
  // The limit timer of the connect in progress and the strand it waits on;
  // cancel_connect() fires it early. The flag tells the engine launch that
  // its caller has gone.
  std::shared_ptr<boost::asio::steady_timer> connect_timer_;
  std::shared_ptr<std::atomic<bool>> connect_abandoned_;
  boost::asio::any_io_executor connect_executor_;
  bool connect_cancelled_ = false;
};

}  // namespace norvel
