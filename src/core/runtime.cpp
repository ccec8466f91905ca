/*
 * Runs the connection as whole sequences: connecting loads the subscription, launches the engine,
 * points the system proxy at it, publishes the engine and picks a node, while disconnecting undoes
 * this in a safe order. start() wraps start_inner(), which takes the operation lock and races
 * start_after_connecting() against the connect limit; failure and timeout both end in
 * clean_up_failed_start(). The operation lock orders starts against stops, while the short-lived
 * slots mutex guards the engine and task handles shared with the watchdog, the node commands and
 * the log commands. The watchdog gets back in through weak hooks and restarts by way of
 * start_inner(), not start().
 */
#include "core/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"
#include "core/node_selection.hpp"
#include "ipc/events.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const Logger kLog{"core::runtime"};

// Truncates towards zero, so a limit of 1500 ms is reported as "1s" and one below a second as
// "0s". The result goes into messages and takes no part in timing.
long long whole_seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// TUN needs the privileged helper, which this build cannot install.
Status enable_macos_tun() {
  return fail(AppError::helper_missing());
}

}  // namespace

VpnRuntime::VpnRuntime(AsyncRuntime& async, AppState& state, const AppHandle& app,
                       std::shared_ptr<platform::SystemProxy> system_proxy,
                       VpnRuntimeOptions options)
    : async_(async),
      state_(state),
      app_(app),
      system_proxy_(std::move(system_proxy)),
      options_(std::move(options)),
      operation_lock_(async.executor()) {}

// Returns a shared copy, so a caller can go on using the engine after the mutex is released, even
// if take_engine() empties the slot in the meantime.
SidecarPtr VpnRuntime::current_engine() const {
  std::lock_guard lock(slots_mutex_);
  return engine_;
}

// Reads and clears the slot in one locked step. When a stop and the watchdog compete for the same
// engine, one of them gets it and the other gets null.
SidecarPtr VpnRuntime::take_engine() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(engine_, nullptr);
}

// The client is built from the port and secret of the engine in the slot at this moment. A restart
// draws new ones, so fetch a client per operation rather than keeping one.
Result<MihomoApi> VpnRuntime::current_api() const {
  auto engine = current_engine();
  if (!engine) return fail(AppError::core_not_running());
  return MihomoApi(engine->ctl_port(), engine->secret());
}

// Falls back to the relative folder "clash" when the data directory is unavailable, because
// clean-up must go on. start_after_connecting() treats the same failure as an error instead.
std::filesystem::path VpnRuntime::work_dir() const {
  auto dir = data_dir();
  return dir ? *dir / "clash" : std::filesystem::path("clash");
}

// The new task is already spawned when it arrives here, so old and new can overlap briefly.
// Filling a slot for the first time calls abort() on an empty handle, which TaskHandle has to
// accept.
void VpnRuntime::replace_task(TaskHandle& slot, TaskHandle task) {
  TaskHandle old;
  {
    std::lock_guard lock(slots_mutex_);
    old = std::exchange(slot, std::move(task));
  }
  // Aborts after the mutex is released, so whatever cancellation sets off cannot meet a locked
  // slots mutex.
  old.abort();
}

void VpnRuntime::abort_background_tasks() {
  // Moves the three handles out under one lock, so no other thread sees a half-emptied set, and
  // then ends the tasks outside it.
  TaskHandle watchdog, traffic, log;
  {
    std::lock_guard lock(slots_mutex_);
    watchdog = std::move(watchdog_task_);
    traffic = std::move(traffic_task_);
    log = std::move(log_task_);
  }
  // A restart run by the watchdog itself must not cancel its own clean-up;
  // the watchdog ends by itself once it finds the slot empty.
  if (restarting_from_watchdog_) {
    watchdog.detach();
  } else {
    watchdog.abort();
  }
  traffic.abort();
  log.abort();
}

// Folds two layers of failure into one Status: the step's own result passes through unchanged,
// while a timeout becomes a network error and a broken pool task an internal one. A step may
// outlast the wait for it, so it should own what it captures, as the callers here do with the
// shared proxy pointer.
asio::awaitable<Status> VpnRuntime::platform_step(const char* name, std::function<Status()> step) {
  auto outcome =
      co_await blocking(async_.blocking_pool(), std::move(step), options_.platform_step_limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == BlockingError::Kind::TimedOut) {
    co_return fail(AppError::network(std::string(name) + " timed out after " +
                                     std::to_string(whole_seconds(options_.platform_step_limit)) +
                                     "s"));
  }
  co_return fail(AppError::internal(std::string(name) + " task join: " + outcome.error().detail));
}

asio::awaitable<Status> VpnRuntime::clear_system_proxy() {
  std::function<Status()> clear_step = [proxy = system_proxy_] { return proxy->clear(); };
  co_return co_await platform_step("clear_system_proxy", std::move(clear_step));
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::start() {
  // Two results skip the background tasks: an error, and a null engine, which means one was
  // already running and its tasks must be left alone.
  auto started = co_await start_inner();
  if (!started || !*started) co_return started;
  replace_task(watchdog_task_,
               spawn_task(async_.executor(), watchdog(watchdog_hooks(), options_.watchdog)));
  const auto& engine = *started;
  replace_task(traffic_task_, spawn_task(async_.executor(), traffic_stream(app_, engine->ctl_port(),
                                                                           engine->secret())));
  co_return started;
}

// The hooks end up inside a task whose handle this object stores, so a strong pointer would let
// the two keep each other alive. weak_from_this() needs the runtime to be owned by a shared_ptr;
// otherwise lock() yields null and the hooks do nothing.
WatchdogHooks VpnRuntime::watchdog_hooks() {
  std::weak_ptr<VpnRuntime> weak = weak_from_this();
  WatchdogHooks hooks;
  hooks.current = [weak]() -> SidecarPtr {
    auto self = weak.lock();
    return self ? self->current_engine() : nullptr;
  };
  hooks.take = [weak]() -> SidecarPtr {
    auto self = weak.lock();
    return self ? self->take_engine() : nullptr;
  };
  hooks.mark_crashed = [weak] {
    if (auto self = weak.lock())
      set_connection_state(self->state_, self->app_, ConnectionState::CoreCrashed);
  };
  // Goes through start_inner() because start() would replace, and so abort, the very watchdog task
  // that is running this hook. The strong pointer keeps the runtime alive across the wait. True
  // means a new engine came up; false means the runtime is gone or an engine was already there.
  hooks.restart = [weak]() -> asio::awaitable<Result<bool>> {
    auto self = weak.lock();
    if (!self) co_return false;
    // Read by abort_background_tasks() if this start fails: the watchdog is then detached rather
    // than aborted, so the clean-up it is awaiting can finish.
    self->restarting_from_watchdog_ = true;
    auto started = co_await self->start_inner();
    self->restarting_from_watchdog_ = false;
    if (!started) co_return fail(started.error());
    co_return *started != nullptr;
  };
  // The old traffic stream was tied to the former engine's controller port and secret, so it is
  // replaced by one built from the new engine's values.
  hooks.restarted = [weak](const SidecarPtr& engine) {
    if (auto self = weak.lock()) {
      self->replace_task(
          self->traffic_task_,
          spawn_task(self->async_.executor(),
                     traffic_stream(self->app_, engine->ctl_port(), engine->secret())));
    }
  };
  return hooks;
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::start_inner() {
  // Held until the coroutine returns, clean-up included, so a stop() issued during a connect waits
  // for it to finish. The connect limit starts further down, hence time spent queuing here does
  // not count against it.
  auto guard = co_await operation_lock_.lock();
  kLog.info("vpn start_inner begin");
  diag_line("vpn start_inner begin");

  // Both checks come before the state changes to Connecting, so a refused start leaves the
  // displayed state as it was. The engine check also has to sit under the operation lock, or two
  // overlapping starts could each launch an engine.
  if (!state_.token()) {
    kLog.warn("vpn start_inner blocked: not logged in");
    diag_line("vpn start_inner blocked not_logged_in");
    co_return fail(AppError::permission("not logged in"));
  }
  if (current_engine()) {
    kLog.info("connection_start ignored: sidecar already running");
    diag_line("vpn start_inner ignored sidecar_already_running");
    co_return SidecarPtr{};
  }
  set_connection_state(state_, app_, ConnectionState::Connecting);

  // The || operator finishes with whichever side completes first and cancels the other; index 0 is
  // the connect sequence, index 1 the timer. as_tuple hands the timer's error code back as a
  // value, so a cancelled wait does not throw.
  asio::steady_timer limit(co_await asio::this_coro::executor, options_.connect_limit);
  auto outcome =
      co_await (start_after_connecting() || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() == 0) {
    auto result = std::get<0>(std::move(outcome));
    if (result) co_return result;
    // Clean-up comes before the state change, so by the time ConnectFailed is announced the
    // attempts to clear the proxy and stop the engine are over.
    co_await clean_up_failed_start();
    set_connection_state(state_, app_, ConnectionState::ConnectFailed);
    co_return result;
  }
  // Abandoning the sequence dropped whatever it had not published yet; an
  // engine spawned but not in the slot was killed with its last reference.
  auto seconds = std::to_string(whole_seconds(options_.connect_limit));
  diag_line("vpn start_after_connecting timed out after " + seconds + "s");
  Result<SidecarPtr> result =
      fail(AppError::network("connection start timed out after " + seconds + "s"));

  co_await clean_up_failed_start();
  set_connection_state(state_, app_, ConnectionState::ConnectFailed);
  co_return result;
}

// Serves both the failed and the timed-out start, at whatever point it broke off, so each part
// must cope with having nothing to undo. The proxy is cleared before the engine stops, so that
// applications are not left pointing at a closed port. A proxy error is logged and the engine is
// still stopped.
asio::awaitable<void> VpnRuntime::clean_up_failed_start() {
  abort_background_tasks();
  collect_mihomo_logs(work_dir());
  auto cleared = co_await clear_system_proxy();
  if (!cleared) {
    kLog.warn("failed-start cleanup: clear_system_proxy failed", {{"e", cleared.error().debug()}});
    diag_line("failed-start cleanup clear_system_proxy failed error=" + cleared.error().debug());
  }
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::start_after_connecting() {
  auto dir = data_dir();
  if (!dir) {
    diag_line("data_dir failed error=" + dir.error().debug());
    co_return fail(dir.error());
  }
  const auto clash_dir = *dir / "clash";
  std::error_code ec;
  // An existing folder is not an error here; ec is set when the folder cannot be created or
  // something else occupies the path.
  std::filesystem::create_directories(clash_dir, ec);
  if (ec) {
    auto error = AppError::io(ec.message());
    diag_line("create clash_dir failed path=" + clash_dir.string() + " error=" + error.debug());
    co_return fail(error);
  }

  // The download blocks; it runs on the pool and is abandoned at the connect limit.
  auto load = [&state = state_, keychain = options_.keychain, fetch = options_.subscription] {
    return load_subscription_for_start(state, keychain, fetch);
  };
  // The connect limit around this whole sequence decides; this wait only
  // has to outlast it.
  auto subscription = co_await blocking(async_.blocking_pool(), std::move(load),
                                        options_.connect_limit + std::chrono::seconds(1));
  if (!subscription) {
    if (subscription.error().kind == BlockingError::Kind::TimedOut) {
      co_return fail(AppError::network("subscription refresh timed out"));
    }
    co_return fail(AppError::internal("subscription task join: " + subscription.error().detail));
  }
  // There are two layers to unwrap: the outer result says whether the pool job finished, the inner
  // one whether loading the subscription worked. This line handles a job that ran but reported an
  // error.
  if (!*subscription) co_return fail(subscription->error());

  // One copy of the settings serves the whole sequence, so a change made while connecting cannot
  // mix an old mode with a new log level.
  const auto settings = state_.settings();
  const std::string mode(proxy_mode_log_name(settings.mode));
  const std::string level(to_string(settings.log_level));
  kLog.info("starting mihomo sidecar", {{"mode", mode}, {"log_level", level}});
  diag_line("starting mihomo sidecar mode=" + mode + " log_level=" + level);

  SidecarLaunch launch;
  launch.program = options_.program;
  launch.work_dir = clash_dir;
  launch.subscription = std::move(**subscription);
  launch.log_level = level;
  launch.readiness_limit = options_.readiness_limit;
  auto started = co_await start_sidecar(std::move(launch));
  if (!started) {
    kLog.error("mihomo sidecar start failed", {{"e", started.error().debug()}});
    diag_line("mihomo sidecar start failed error=" + started.error().debug());
    collect_mihomo_logs(clash_dir);
    co_return fail(started.error());
  }
  // Until the slot is filled below, references local to this coroutine are what keep the engine
  // alive. Returning early, for instance because the proxy could not be set, drops them, and the
  // Sidecar destructor kills the process.
  SidecarPtr engine = *started;
  kLog.info("mihomo sidecar ready",
            {{"ctl_port", engine->ctl_port()}, {"mixed_port", engine->mixed_port()}});
  diag_line("mihomo sidecar ready ctl_port=" + std::to_string(engine->ctl_port()) +
            " mixed_port=" + std::to_string(engine->mixed_port()));

  // Tracks what was really applied as opposed to requested. With Tun requested, the step below
  // reports a missing helper, the system proxy is set instead, and effective becomes SystemProxy,
  // which is then also saved as the user's mode.
  ProxyMode effective = settings.mode;
  const std::uint16_t mixed_port = engine->mixed_port();
  std::function<Status()> set_proxy = [proxy = system_proxy_, mixed_port] {
    return proxy->set("127.0.0.1", mixed_port);
  };
  if (settings.mode == ProxyMode::Tun) {
    std::function<Status()> tun_step = enable_macos_tun;
    auto tun = co_await platform_step("enable_macos_tun", std::move(tun_step));
    if (!tun) {
      kLog.warn("macOS TUN is unavailable; falling back to system proxy",
                {{"e", tun.error().debug()}});
      diag_line("macos tun unavailable; falling back to system_proxy error=" + tun.error().debug());
      auto set = co_await platform_step("set_system_proxy", std::move(set_proxy));
      if (!set) co_return fail(set.error());
      effective = ProxyMode::SystemProxy;
      save_effective_mode();
    }
  } else {
    auto set = co_await platform_step("set_system_proxy", std::move(set_proxy));
    if (!set) co_return fail(set.error());
  }
  const std::string requested_name(proxy_mode_log_name(settings.mode));
  const std::string effective_name(proxy_mode_log_name(effective));
  kLog.info("network mode configured", {{"requested_mode", requested_name},
                                        {"effective_mode", effective_name},
                                        {"mixed_port", mixed_port}});
  diag_line("network mode configured requested_mode=" + requested_name +
            " effective_mode=" + effective_name + " mixed_port=" + std::to_string(mixed_port));

  {
    // Published after the proxy is in place and before node selection. If the connect limit passes
    // during node selection, clean_up_failed_start() finds the engine in the slot and stops it
    // there.
    std::lock_guard lock(slots_mutex_);
    engine_ = engine;
  }
  MihomoApi api(engine->ctl_port(), engine->secret());
  // Connected is announced once a choice is back, so node and delay arrive with the state change.
  // Either may be empty, and no error branch follows: a start without a chosen node still counts
  // as connected.
  auto choice = co_await startup_node_selection(std::move(api));
  set_connection_state(state_, app_, ConnectionState::Connected, choice.node, choice.delay);
  kLog.info("vpn start_inner completed: state connected",
            {{"current_node", debug_optional(choice.node)},
             {"current_delay_ms", debug_optional(choice.delay)}});
  diag_line("vpn start_inner completed state=Connected current_node=" +
            debug_optional(choice.node) + " current_delay_ms=" + debug_optional(choice.delay));
  co_return engine;
}

void VpnRuntime::save_effective_mode() {
  bool changed = false;
  // The first callback edits the settings and notes whether the mode differed; the second writes
  // them to disk if it did. Both capture a local by reference, so they must run before
  // update_settings() returns. A failed save is logged and does not fail the connect.
  state_.update_settings(
      [&changed](AppSettings& settings) {
        changed = settings.mode != ProxyMode::SystemProxy;
        settings.mode = ProxyMode::SystemProxy;
      },
      [&changed](const AppSettings& settings) {
        if (!changed) return;
        if (auto saved = save_settings(settings); !saved) {
          kLog.warn("save effective vpn mode failed",
                    {{"e", saved.error().debug()}, {"mode", "system_proxy"}});
          diag_line("save effective vpn mode failed mode=system_proxy error=" +
                    saved.error().debug());
        }
      });
}

asio::awaitable<void> VpnRuntime::stop() {
  auto guard = co_await operation_lock_.lock();
  diag_line("vpn stop_inner begin");
  // Picked before the state starts to change, so the final Disconnected state can still show a
  // node. With none in the state, the one saved on disk is used; if that cannot be read either,
  // none is shown.
  std::optional<std::string> shown = state_.snapshot().current_node;
  if (!shown) {
    auto saved = load_last_node();
    if (saved) {
      shown = *saved;
    } else {
      kLog.warn("load last node failed", {{"e", saved.error().debug()}});
      diag_line("load last node failed error=" + saved.error().debug());
    }
  }
  set_connection_state(state_, app_, ConnectionState::Disconnecting);
  abort_background_tasks();
  // Comes before the engine is stopped, so system traffic is not sent to a port nobody listens on.
  // An error does not end the stop: the engine is still shut down and the state still reaches
  // Disconnected.
  auto cleared = co_await clear_system_proxy();
  if (!cleared) {
    kLog.warn("clear_system_proxy failed", {{"e", cleared.error().debug()}});
    diag_line("clear_system_proxy failed error=" + cleared.error().debug());
  }
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
  collect_mihomo_logs(work_dir());
  set_connection_state(state_, app_, ConnectionState::Disconnected, shown);
  diag_line("vpn stop_inner completed state=Disconnected");
}

// Takes no operation lock, so it can overlap a stop. The engine has to confirm the node first; the
// disk, the state and the event follow in that order, so a refused node leaves all three
// untouched. A failed save is logged and the selection stands.
asio::awaitable<Result<std::optional<std::uint32_t>>> VpnRuntime::select_node(std::string node) {
  kLog.info("select_node begin", {{"node", node}});
  diag_line("select_node begin node=" + node);
  auto api = current_api();
  if (!api) {
    diag_line("select_node current_api failed node=" + node + " error=" + api.error().debug());
    co_return fail(api.error());
  }
  const std::string group(kSelectorGroup);
  auto selected = co_await api->select_verified(group, node);
  if (!selected) {
    diag_line("select_node verify failed node=" + node + " error=" + selected.error().debug());
    co_return fail(selected.error());
  }
  if (auto saved = save_last_node(node); !saved) {
    kLog.warn("save last node failed", {{"e", saved.error().debug()}, {"node", node}});
    diag_line("save last node failed node=" + node + " error=" + saved.error().debug());
  }
  state_.store_current_node(node, *selected);
  emit_event(app_, event::kNodeChanged, payload::node_changed(node, *selected));
  kLog.info("select_node completed", {{"node", node}, {"delay_ms", debug_optional(*selected)}});
  diag_line("select_node completed node=" + node + " delay_ms=" + debug_optional(*selected));
  co_return *selected;
}

// Calling this again swaps the running stream for a new one, which is how a different level takes
// effect. Without an engine it fails and leaves the slot as it is.
Status VpnRuntime::start_log_stream(std::string level) {
  auto engine = current_engine();
  if (!engine) return fail(AppError::core_not_running());
  replace_task(log_task_,
               spawn_task(async_.executor(), log_stream(app_, engine->ctl_port(), engine->secret(),
                                                        std::move(level))));
  return {};
}

void VpnRuntime::stop_log_stream() {
  TaskHandle old;
  {
    std::lock_guard lock(slots_mutex_);
    old = std::move(log_task_);
  }
  old.abort();
}

}  // namespace norvel
