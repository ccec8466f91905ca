/*
 * Runs the connection: turns requests from the user and the watchdog into an engine, a system
 * proxy setting, background tasks and an announced state, and takes them down again. Starts,
 * stops, reconnects, node changes and crash handling wait for a turn in turns_, so they do not
 * overlap; the _locked methods expect their caller to hold it. slots_mutex_ covers brief looks at
 * the engine, task and connect slots and is not held across a co_await. A stop raises
 * stops_requested_, which makes older starts give way, while wants_connection_ carries the user's
 * wish through crashes.
 */
#include "core/connection/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.hpp"
#include "boot_log/log.hpp"
#include "core/connection/blocking_step.hpp"
#include "core/connection/node_selection.hpp"
#include "core/engine/geo_data.hpp"
#include "core/profile/selector_group.hpp"
#include "core/subscription/subscription_nodes.hpp"
#include "ipc/events.hpp"
#include "persistence/config_file.hpp"
#include "persistence/session_end.hpp"

namespace norvel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

const Logger kLog{"core::runtime"};

// Cuts off the fraction: 1999 ms gives 1.
long long whole_seconds(std::chrono::milliseconds duration) {
  return std::chrono::duration_cast<std::chrono::seconds>(duration).count();
}

// TUN needs the privileged helper, which this build cannot install.
Status enable_macos_tun() {
  return fail(AppError::helper_missing());
}

// The engine's work folder under the data directory, created when missing.
Result<std::filesystem::path> prepare_work_dir() {
  auto dir = data_dir();
  if (!dir) {
    diag_line("data_dir failed error=" + dir.error().debug());
    return fail(dir.error());
  }
  auto clash_dir = *dir / "clash";
  std::error_code ec;
  // A folder that already exists is no error here, so this can run before each start.
  std::filesystem::create_directories(clash_dir, ec);
  if (ec) {
    auto error = AppError::io(ec.message());
    diag_line("create clash_dir failed path=" + clash_dir.string() + " error=" + error.debug());
    return fail(error);
  }
  return clash_dir;
}

// Gives the call the Status that a platform step has to return.
Status bound_output_files() {
  norvel::bound_engine_output();
  return {};
}

}  // namespace

// proxy_calls_ is a strand over the blocking pool: proxy changes run there one after another,
// while other blocking steps use the pool directly.
VpnRuntime::VpnRuntime(AsyncRuntime& async, AppState& state, const AppHandle& app,
                       std::shared_ptr<platform::SystemProxy> system_proxy,
                       VpnRuntimeOptions options)
    : async_(async),
      state_(state),
      app_(app),
      system_proxy_(std::move(system_proxy)),
      options_(std::move(options)),
      proxy_calls_(asio::make_strand(async.blocking_pool())) {}

// The place in line and the stop count are read under one lock, so a stop falls clearly before or
// after this request.
VpnRuntime::Ticket VpnRuntime::request_change() {
  std::lock_guard lock(slots_mutex_);
  return Ticket{turns_.take(), stops_requested_};
}

// Cancels at the time of asking, before the stop has its turn; otherwise it would sit behind the
// very connect it is meant to end. The ticket carries the count from before the increment, which
// stop() does not look at.
VpnRuntime::Ticket VpnRuntime::request_stop() {
  std::lock_guard lock(slots_mutex_);
  // Taken under the same lock as the count, so every ticket taken before
  // this one sees itself superseded and every later one does not.
  Ticket ticket{turns_.take(), stops_requested_};
  ++stops_requested_;
  if (connect_timer_) {
    diag_line("vpn stop requested; cancelling the connect in progress");
    connect_cancelled_ = true;
    if (connect_abandoned_) connect_abandoned_->store(true);
    // Timers are not thread-safe, so the cancel runs on the connect's executor. The captured
    // pointer keeps the timer alive until then, even if the connect ends first.
    asio::post(connect_executor_, [timer = connect_timer_] { timer->cancel(); });
  }
  return ticket;
}

asio::awaitable<VpnRuntime::Turn> VpnRuntime::wait_turn(Ticket ticket) {
  // A ticket without a place belongs to a caller who did not ask ahead; it joins the line now and
  // counts stops from now.
  if (!ticket.place.valid()) ticket = request_change();
  const auto stops_before = ticket.stops_before;
  // Each step a named local: GCC 12 destroys twice a temporary inside a
  // co_await full-expression, and a ticket released twice corrupts the line.
  auto waiting = turns_.wait(std::move(ticket.place));
  TurnQueue::Ticket held = co_await std::move(waiting);
  co_return Turn{std::move(held), stops_before};
}

// With the count at 2, a waiting start holds 2. A stop raises it to 3, so that start finds 3 > 2
// and gives up; a start asked for afterwards holds 3 and goes ahead.
bool VpnRuntime::superseded(const Turn& turn) const {
  std::lock_guard lock(slots_mutex_);
  return stops_requested_ > turn.stops_before;
}

SidecarPtr VpnRuntime::current_engine() const {
  std::lock_guard lock(slots_mutex_);
  return engine_;
}

// Empties the slot in the same locked step, so of two callers one gets the engine to stop and the
// other gets null.
SidecarPtr VpnRuntime::take_engine() {
  std::lock_guard lock(slots_mutex_);
  return std::exchange(engine_, nullptr);
}

// The port and secret are those of the engine in the slot at this moment. Hold the turn while
// using the result, or a restart may replace that engine meanwhile.
Result<MihomoApi> VpnRuntime::current_api() const {
  auto engine = current_engine();
  if (!engine) return fail(AppError::core_not_running());
  return MihomoApi(engine->ctl_port(), engine->secret());
}

void VpnRuntime::replace_task(TaskHandle& slot, TaskHandle task) {
  TaskHandle old;
  {
    std::lock_guard lock(slots_mutex_);
    old = std::exchange(slot, std::move(task));
  }
  // Aborted outside the braces, so whatever the abort sets off does not run under slots_mutex_.
  old.abort();
}

void VpnRuntime::abort_task(TaskHandle& slot) {
  replace_task(slot, TaskHandle{});
}

void VpnRuntime::abort_background_tasks() {
  abort_task(watchdog_task_);
  abort_task(traffic_task_);
  abort_task(log_task_);
}

// The hooks hold a weak pointer: the runtime owns the task that owns them, and a strong one would
// form a circle that keeps the runtime alive.
void VpnRuntime::spawn_watchdog_locked() {
  std::weak_ptr<VpnRuntime> weak = weak_from_this();
  WatchdogHooks hooks;
  hooks.current = [weak]() -> SidecarPtr {
    auto self = weak.lock();
    return self ? self->current_engine() : nullptr;
  };
  // Passes weak by value to a static coroutine, whose frame then holds its own copy and does not
  // depend on this lambda's captures.
  hooks.restart = [weak](SidecarPtr crashed) {
    return restart_for_watchdog(weak, std::move(crashed));
  };
  hooks.give_up = [weak](SidecarPtr crashed) {
    return give_up_for_watchdog(weak, std::move(crashed));
  };
  hooks.crashed = [weak](SidecarPtr crashed) {
    return crash_seen_for_watchdog(weak, std::move(crashed));
  };
  hooks.upkeep = [weak]() -> asio::awaitable<void> {
    if (auto self = weak.lock()) co_await self->bound_engine_output();
  };
  replace_task(watchdog_task_,
               spawn_task(async_.executor(), watchdog(std::move(hooks), options_.watchdog)));
}

// Tied to one engine's port and secret, so it has to be called again for each new engine; the
// stream for the old one is aborted by the replacement.
void VpnRuntime::spawn_traffic_stream_locked(const SidecarPtr& engine) {
  replace_task(traffic_task_,
               spawn_task(async_.executor(), traffic_stream(app_.broadcaster(), engine->ctl_port(),
                                                            engine->secret(), options_.streams)));
}

// The limit ends the wait, not the call. Because of the strand, a clear that follows a slow set
// still runs after it, so the later request has the last word.
asio::awaitable<Status> VpnRuntime::proxy_step(const char* name, std::function<Status()> step) {
  co_return co_await blocking_step_on(proxy_calls_, name, std::move(step),
                                      options_.platform_step_limit);
}

asio::awaitable<Status> VpnRuntime::platform_step(const char* name, std::function<Status()> step) {
  co_return co_await blocking_step(async_.blocking_pool(), name, std::move(step),
                                   options_.platform_step_limit);
}

asio::awaitable<Status> VpnRuntime::clear_system_proxy() {
  // Captures a shared pointer, so a clear that outlasts its limit, or the runtime, still has its
  // object.
  std::function<Status()> clear_step = [proxy = system_proxy_] { return proxy->clear(); };
  co_return co_await proxy_step("clear_system_proxy", std::move(clear_step));
}

asio::awaitable<void> VpnRuntime::bound_engine_output() {
  // Best effort: a step that outlasts its limit finishes unobserved.
  std::function<Status()> bound = bound_output_files;
  auto bounded = co_await platform_step("bound_engine_output", std::move(bound));
  static_cast<void>(bounded);
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::start(Ticket ticket) {
  auto turn = co_await wait_turn(std::move(ticket));
  co_return co_await start(turn);
}

// For a caller who already holds the turn; taking a second one here would wait for the first for
// ever.
asio::awaitable<Result<SidecarPtr>> VpnRuntime::start(Turn& turn) {
  // A Disconnect asked for after this start wins; the start never began.
  if (superseded(turn)) {
    diag_line("vpn start_inner skipped: a stop was requested after it");
    co_return fail(AppError::network("connection start cancelled"));
  }
  // Set before the connect, so a start that fails part way still leaves a wish that a later
  // reconnect can act on.
  const bool wanted_before = wants_connection_.exchange(true);
  auto started = co_await connect_locked(turn);
  // Refused with nobody signed in: nothing was begun that a reconnect
  // could take up again.
  if (!started && !state_.token()) wants_connection_ = wanted_before;
  // A null engine, meaning one was already running, is a success as well and is recorded as
  // connected.
  if (started) co_await remember_session_end(true);
  co_return started;
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::reconnect_if_wanted(Ticket ticket) {
  auto turn = co_await wait_turn(std::move(ticket));
  // Looked at after the wait, since the user may have disconnected meanwhile. The null result is a
  // success without an engine: nothing was done and nothing failed.
  if (!wants_connection_ || superseded(turn)) {
    kLog.debug("reconnect skipped: the user disconnected");
    co_return SidecarPtr{};
  }
  co_return co_await connect_locked(turn);
}

asio::awaitable<Result<SidecarPtr>> VpnRuntime::connect_locked(const Turn& turn) {
  // A watchdog left from an engine that is gone has nothing to watch; it
  // must not take the next engine for its own.
  if (!current_engine()) abort_task(watchdog_task_);
  auto started = co_await start_inner_locked(turn);
  // Null means an engine was already running; its watchdog and traffic stream are in place and are
  // left alone.
  if (started && *started) {
    // Spawned before the lock goes, so a stop waiting for it finds them.
    spawn_watchdog_locked();
    spawn_traffic_stream_locked(*started);
  }
  co_return started;
}

asio::awaitable<Result<Restart>> VpnRuntime::restart_for_watchdog(std::weak_ptr<VpnRuntime> weak,
                                                                  SidecarPtr crashed) {
  // Turns weak into strong for the length of the restart, so the runtime cannot go away half way
  // through it.
  auto self = weak.lock();
  if (!self) co_return Restart::Abandoned;
  co_return co_await self->restart_after_crash(std::move(crashed));
}

asio::awaitable<void> VpnRuntime::give_up_for_watchdog(std::weak_ptr<VpnRuntime> weak,
                                                       SidecarPtr crashed) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->give_up_after_crash(std::move(crashed));
}

asio::awaitable<void> VpnRuntime::crash_seen_for_watchdog(std::weak_ptr<VpnRuntime> weak,
                                                          SidecarPtr crashed) {
  auto self = weak.lock();
  if (!self) co_return;
  co_await self->note_crash(std::move(crashed));
}

asio::awaitable<void> VpnRuntime::note_crash(SidecarPtr crashed) {
  auto turn = co_await wait_turn(request_change());
  // Asked again once the turn is held: a stop or a new connect may have run first, and its state
  // must not be overwritten with CoreCrashed.
  if (!crash_still_matters_locked(crashed)) co_return;
  // The engine is dead now; through the back-off the state says so.
  if (state_.snapshot().state != ConnectionState::CoreCrashed) {
    set_connection_state(state_, app_, ConnectionState::CoreCrashed);
  }
}

// Compares identity, not health. After a disconnect the slot is empty, after a reconnect it holds
// another engine, and in both cases news of the old crash is out of date.
bool VpnRuntime::crash_still_matters_locked(const SidecarPtr& crashed) const {
  return wants_connection_ && current_engine() == crashed;
}

asio::awaitable<Result<Restart>> VpnRuntime::restart_after_crash(SidecarPtr crashed) {
  auto turn = co_await wait_turn(request_change());
  // While the restart waited, the user may have disconnected, or
  // disconnected and connected again with a new engine.
  if (!crash_still_matters_locked(crashed) || superseded(turn)) co_return Restart::Abandoned;
  // Lets go of this operation's own reference, which was needed only for the comparison above.
  crashed.reset();
  if (state_.snapshot().state != ConnectionState::CoreCrashed) {
    set_connection_state(state_, app_, ConnectionState::CoreCrashed);
  }
  // The slot must be empty before the start below, which otherwise takes the dead engine for a
  // running one and does nothing.
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
  auto started = co_await start_inner_locked(turn);
  if (!started) co_return fail(started.error());
  if (!*started) co_return Restart::Abandoned;
  // Only the traffic stream is renewed. The watchdog is the caller, and spawning another would
  // abort the task that is waiting for this restart.
  spawn_traffic_stream_locked(*started);
  co_return Restart::Started;
}

asio::awaitable<void> VpnRuntime::give_up_after_crash(SidecarPtr crashed) {
  auto turn = co_await wait_turn(request_change());
  // Does not ask about newer stops: the work here is a teardown, and a stop waiting behind it
  // wants the same.
  if (!crash_still_matters_locked(crashed)) co_return;
  crashed.reset();
  set_connection_state(state_, app_, ConnectionState::CoreCrashed);
  // Nothing may keep pointing at the dead engine: not the feeds, and not the
  // system proxy, which would leave the user without internet. The user's
  // wish stays, so a later connect or reconnect starts afresh.
  abort_task(traffic_task_);
  abort_task(log_task_);
  auto cleared = co_await clear_system_proxy();
  if (!cleared) {
    kLog.warn("crashed-engine cleanup: clear_system_proxy failed",
              {{"e", cleared.error().debug()}});
    diag_line("crashed-engine cleanup clear_system_proxy failed error=" + cleared.error().debug());
  }
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
}

// Has three outcomes: an engine, a null engine when one was already running, or an error. The
// refusals before Connecting leave state and proxy untouched; a failure after it goes through the
// clean-up and ends in ConnectFailed.
asio::awaitable<Result<SidecarPtr>> VpnRuntime::start_inner_locked(const Turn& turn) {
  kLog.info("vpn start_inner begin");
  diag_line("vpn start_inner begin");

  if (quitting_) {
    kLog.warn("vpn start_inner blocked: quitting");
    diag_line("vpn start_inner blocked quitting");
    co_return fail(AppError::internal("the program is quitting"));
  }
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
  auto executor = co_await asio::this_coro::executor;
  auto limit = std::make_shared<asio::steady_timer>(executor, options_.connect_limit);
  const auto connect_began = std::chrono::steady_clock::now();
  // Shared with the sequence, which can move it later; the timer itself stays with its waiter and
  // catches up when it fires.
  auto deadline = std::make_shared<ConnectDeadline>(connect_began + options_.connect_limit);
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  {
    // Checked and published together, so a stop requested from here on
    // finds the timer, and one requested before is seen here.
    std::lock_guard lock(slots_mutex_);
    if (stops_requested_ > turn.stops_before) {
      diag_line("vpn start_inner skipped: a stop was requested after it");
      co_return fail(AppError::network("connection start cancelled"));
    }
    connect_timer_ = limit;
    connect_abandoned_ = abandoned;
    connect_executor_ = executor;
    connect_cancelled_ = false;
  }
  set_connection_state(state_, app_, ConnectionState::Connecting);
  // Whichever side ends first cancels the other. Index 0 is the sequence, with success or an error
  // of its own; index 1 means the limit was reached or a stop came in.
  auto outcome =
      co_await (start_after_connecting(abandoned, deadline) || wait_connect_limit(limit, deadline));
  bool cancelled = false;
  {
    std::lock_guard lock(slots_mutex_);
    // Withdrawn in the same step that reads the flag, so a stop arriving later finds no connect to
    // cancel and simply waits for its turn.
    connect_timer_.reset();
    connect_abandoned_.reset();
    cancelled = connect_cancelled_;
  }
  // Whatever of the sequence is still queued on the pool starts no engine.
  if (outcome.index() != 0) abandoned->store(true);
  Result<SidecarPtr> result = SidecarPtr{};
  if (outcome.index() == 0) {
    result = std::get<0>(std::move(outcome));
    // A finished engine is returned even if a stop was requested at the last moment; that stop
    // holds a place in line and takes the engine down. An error falls through to the clean-up.
    if (result) co_return result;
  } else if (cancelled) {
    diag_line("vpn start_after_connecting cancelled");
    result = fail(AppError::network("connection start cancelled"));
  } else {
    // Abandoning the sequence dropped whatever it had not published yet; an
    // engine spawned but not in the slot was killed with its last reference.
    auto seconds = std::to_string(whole_seconds(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline->load() - connect_began)));
    diag_line("vpn start_after_connecting timed out after " + seconds + "s");
    result = fail(AppError::network("connection start timed out after " + seconds + "s"));
  }
  // Finished before ConnectFailed is announced, so whoever reacts to that state does not meet a
  // half-removed connection.
  co_await clean_up_failed_start_locked();
  set_connection_state(state_, app_, ConnectionState::ConnectFailed);
  co_return result;
}

asio::awaitable<void> VpnRuntime::clean_up_failed_start_locked() {
  // The watchdog is left alone: either there is none (a user's start retired
  // it) or it is the caller, and ends once it finds the slot empty.
  abort_task(traffic_task_);
  abort_task(log_task_);
  co_await bound_engine_output();
  auto cleared = co_await clear_system_proxy();
  if (!cleared) {
    kLog.warn("failed-start cleanup: clear_system_proxy failed", {{"e", cleared.error().debug()}});
    diag_line("failed-start cleanup clear_system_proxy failed error=" + cleared.error().debug());
  }
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
}

// Returns when the connect should end, by limit or by stop; the caller tells them apart by
// connect_cancelled_. With a 60 s limit that is moved to 100 s, the timer fires at 60, sees the
// later deadline and waits again until 100.
asio::awaitable<void> VpnRuntime::wait_connect_limit(std::shared_ptr<asio::steady_timer> timer,
                                                     std::shared_ptr<ConnectDeadline> deadline) {
  for (;;) {
    auto [error] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;  // a stop cancelled the connect
    {
      std::lock_guard lock(slots_mutex_);
      // Needed besides the error: a cancel that runs when the timer has already expired has no
      // wait left to interrupt, and the flag alone tells of it.
      if (connect_cancelled_) co_return;
    }
    const auto until = deadline->load();
    if (std::chrono::steady_clock::now() >= until) co_return;
    timer->expires_at(until);
  }
}

// Work folder, subscription, engine, proxy, slot, node, in that order. An early return only
// reports its error; undoing what was done so far is left to start_inner_locked.
asio::awaitable<Result<SidecarPtr>> VpnRuntime::start_after_connecting(
    std::shared_ptr<const std::atomic<bool>> abandoned, std::shared_ptr<ConnectDeadline> deadline) {
  std::function<Result<std::filesystem::path>()> prepare = prepare_work_dir;
  auto work_dir = co_await blocking_step(async_.blocking_pool(), "prepare work folder",
                                         std::move(prepare), options_.platform_step_limit);
  if (!work_dir) co_return fail(work_dir.error());
  const auto clash_dir = *work_dir;

  // The download blocks; it runs on the pool and is abandoned at the connect limit.
  // A refresh here replaces subscription.yaml: the node addresses follow it.
  auto load = [&state = state_, keychain = options_.keychain, fetch = options_.subscription] {
    auto text = load_subscription_for_start(state, keychain, fetch);
    // Runs in the same pool step, and only for a text that was loaded, so a failed download does
    // not disturb the addresses in use.
    if (text) rebuild_node_endpoints(state, *text);
    return text;
  };
  // The connect limit around this whole sequence decides; this wait only
  // has to outlast it.
  auto subscription = co_await blocking(async_.blocking_pool(), std::move(load),
                                        options_.connect_limit + limits::kDownloadWaitMargin);
  // This layer is about the wait and the task; the load's own error is the inner result, checked
  // further down.
  if (!subscription) {
    if (subscription.error().kind == BlockingError::Kind::TimedOut) {
      co_return fail(AppError::network("subscription refresh timed out"));
    }
    co_return fail(AppError::internal("subscription task join: " + subscription.error().detail));
  }
  if (!*subscription) co_return fail(subscription->error());

  // One copy serves the whole start, so a setting changed meanwhile cannot mix two modes in one
  // connection.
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
  launch.geo_dir = shipped_geo_dir(options_.program);
  launch.geo_mirror = geo_mirror_url();
  // A first start that fetches geo data may outlast the usual connect limit.
  launch.extend_deadline = [deadline](std::chrono::milliseconds more) {
    const auto wanted = std::chrono::steady_clock::now() + more;
    // Moves the deadline later, not earlier. At 20 s with a deadline of 60 s, 30 s more would mean
    // 50 and changes nothing, while 90 s more gives 110. A failed exchange reloads current, and
    // the loop compares again.
    auto current = deadline->load();
    while (wanted > current && !deadline->compare_exchange_weak(current, wanted)) {
    }
  };
  launch.blocking_pool = &async_.blocking_pool();
  launch.abandoned = std::move(abandoned);
  auto started = co_await start_sidecar(std::move(launch));
  if (!started) {
    kLog.error("mihomo sidecar start failed", {{"e", started.error().debug()}});
    diag_line("mihomo sidecar start failed error=" + started.error().debug());
    co_await bound_engine_output();
    co_return fail(started.error());
  }
  // Until the slot is filled below, this sequence owns the engine, so an early return lets it go
  // without the slot ever showing it.
  SidecarPtr engine = *started;
  kLog.info("mihomo sidecar ready",
            {{"ctl_port", engine->ctl_port()}, {"mixed_port", engine->mixed_port()}});
  diag_line("mihomo sidecar ready ctl_port=" + std::to_string(engine->ctl_port()) +
            " mixed_port=" + std::to_string(engine->mixed_port()));

  ProxyMode effective = settings.mode;
  const std::uint16_t mixed_port = engine->mixed_port();
  // A desktop without a proxy setting this program can write still gets a
  // working engine; the state then names the address to set by hand rather
  // than claiming a protection that is not there.
  const bool proxy_settable = system_proxy_->available();
  // Empty whenever this program sets the proxy itself; a value ends up in the announced state as
  // the port to enter by hand.
  std::optional<std::uint16_t> manual_proxy_port;
  if (!proxy_settable) manual_proxy_port = mixed_port;
  std::function<Status()> set_proxy = [proxy = system_proxy_, mixed_port] {
    // The captures are copies, so a call that outlasts its limit needs nothing from this
    // coroutine.
    return proxy->set("127.0.0.1", mixed_port);
  };
  if (settings.mode == ProxyMode::Tun) {
    std::function<Status()> tun_step = enable_macos_tun;
    auto tun = co_await proxy_step("enable_macos_tun", std::move(tun_step));
    if (!tun) {
      kLog.warn("macOS TUN is unavailable; falling back to system proxy",
                {{"e", tun.error().debug()}});
      diag_line("macos tun unavailable; falling back to system_proxy error=" + tun.error().debug());
      // The fallback keeps to the same rule as the plain proxy mode: without a setting to write,
      // the manual address stands in and the start still succeeds.
      if (proxy_settable) {
        auto set = co_await proxy_step("set_system_proxy", std::move(set_proxy));
        if (!set) co_return fail(set.error());
      }
      effective = ProxyMode::SystemProxy;
      // The fallback is saved, so the next start goes straight to the system proxy instead of
      // failing at TUN again.
      co_await save_effective_mode();
    }
  } else if (proxy_settable) {
    auto set = co_await proxy_step("set_system_proxy", std::move(set_proxy));
    if (!set) co_return fail(set.error());
  }
  if (manual_proxy_port) {
    const auto address = manual_proxy_address(*manual_proxy_port);
    kLog.warn("system proxy not set: this desktop has no proxy setting to write",
              {{"address", address}});
    diag_line("system proxy unavailable; manual proxy address=" + address);
  }
  const std::string requested_name(proxy_mode_log_name(settings.mode));
  const std::string effective_name(proxy_mode_log_name(effective));
  kLog.info("network mode configured", {{"requested_mode", requested_name},
                                        {"effective_mode", effective_name},
                                        {"mixed_port", mixed_port}});
  diag_line("network mode configured requested_mode=" + requested_name +
            " effective_mode=" + effective_name + " mixed_port=" + std::to_string(mixed_port));

  {
    std::lock_guard lock(slots_mutex_);
    // From here on a node change, a log stream and the stop paths can find the engine. The proxy
    // is settled by now, so the slot does not hold an engine whose network set-up failed.
    engine_ = engine;
  }
  MihomoApi api(engine->ctl_port(), engine->secret());
  // Reports no error, so a poor choice does not undo the connection; at worst the state becomes
  // Connected with no node named.
  auto choice = co_await startup_node_selection(std::move(api), async_.blocking_pool(),
                                                options_.platform_step_limit);
  set_connection_state(state_, app_, ConnectionState::Connected, choice.node, choice.delay,
                       manual_proxy_port);
  kLog.info("vpn start_inner completed: state connected",
            {{"current_node", debug_optional(choice.node)},
             {"current_delay_ms", debug_optional(choice.delay)}});
  diag_line("vpn start_inner completed state=Connected current_node=" +
            debug_optional(choice.node) + " current_delay_ms=" + debug_optional(choice.delay));
  co_return engine;
}

asio::awaitable<void> VpnRuntime::save_effective_mode() {
  // The settings outlive the runtime, so a save that outlasts its limit
  // still has them.
  std::function<Status()> save = [&state = state_]() -> Status {
    bool changed = false;
    return state.update_settings(
        [&changed](AppSettings& settings) {
          // Reads the mode as it is now, not as the start saw it: if the user has switched to the
          // system proxy meanwhile, nothing changes and the file is not written.
          changed = settings.mode != ProxyMode::SystemProxy;
          settings.mode = ProxyMode::SystemProxy;
        },
        [&changed](const AppSettings& settings) -> Status {
          if (!changed) return {};
          return save_settings(settings);
        });
  };
  auto saved = co_await platform_step("save_settings", std::move(save));
  if (!saved) {
    kLog.warn("save effective vpn mode failed",
              {{"e", saved.error().debug()}, {"mode", "system_proxy"}});
    diag_line("save effective vpn mode failed mode=system_proxy error=" + saved.error().debug());
  }
}

// The node shown after a disconnect: the one in the state, else the last one saved, else none. A
// file that cannot be read costs only the name.
asio::awaitable<std::optional<std::string>> VpnRuntime::node_to_show() {
  if (auto current = state_.snapshot().current_node) co_return current;
  std::function<Result<std::optional<std::string>>()> load = load_last_node;
  auto saved = co_await blocking_step(async_.blocking_pool(), "load_last_node", std::move(load),
                                      options_.platform_step_limit);
  if (saved) co_return *saved;
  kLog.warn("load last node failed", {{"e", saved.error().debug()}});
  diag_line("load last node failed error=" + saved.error().debug());
  co_return std::nullopt;
}

// Cancels just the connect in progress. Unlike request_stop it takes no place in line and leaves
// the stop count alone, so starts that are still waiting are not superseded.
void VpnRuntime::cancel_connect() {
  std::lock_guard lock(slots_mutex_);
  if (!connect_timer_) return;
  connect_cancelled_ = true;
  if (connect_abandoned_) connect_abandoned_->store(true);
  // The timer belongs to the connect's strand.
  asio::post(connect_executor_, [timer = connect_timer_] { timer->cancel(); });
}

asio::awaitable<void> VpnRuntime::stop(Ticket ticket) {
  auto turn = co_await wait_turn(std::move(ticket));
  co_await stop(turn);
}

// Takes the connection down in an order that matters: the wish first, then the background tasks,
// the proxy and the engine. A failure on the way is logged and the rest goes on, so the state
// reaches Disconnected.
asio::awaitable<void> VpnRuntime::stop(Turn&) {
  // Cleared before the first wait, so crash handling that is queued behind this stop finds that
  // its crash no longer matters.
  wants_connection_ = false;
  // Quitting is not the user's disconnect: the next start connects again.
  if (!quitting_) co_await remember_session_end(false);
  diag_line("vpn stop_inner begin");
  // Read before the state changes, since the Disconnecting call below names no node.
  auto shown = co_await node_to_show();
  set_connection_state(state_, app_, ConnectionState::Disconnecting);
  // The watchdog goes before the engine, or it could take the deliberate stop for a crash.
  abort_background_tasks();
  // Cleared while the engine still runs, so programs are not left sending to a port that has just
  // closed.
  auto cleared = co_await clear_system_proxy();
  if (!cleared) {
    kLog.warn("clear_system_proxy failed", {{"e", cleared.error().debug()}});
    diag_line("clear_system_proxy failed error=" + cleared.error().debug());
  }
  if (auto engine = take_engine()) co_await stop_sidecar(std::move(engine));
  // A log stream started while the engine was still in its slot goes too.
  abort_task(log_task_);
  co_await bound_engine_output();
  set_connection_state(state_, app_, ConnectionState::Disconnected, shown);
  diag_line("vpn stop_inner completed state=Disconnected");
}

asio::awaitable<void> VpnRuntime::remember_session_end(bool connected) {
  // Saves the write when the value is already on record, as after a reconnect that follows a
  // start.
  if (remembered_session_end_ == connected) co_return;
  std::function<Status()> save = [connected] { return save_ended_connected(connected); };
  auto saved = co_await platform_step("remember_session_end", std::move(save));
  if (!saved) {
    kLog.warn("could not record the connection for the next start", {{"e", saved.error().debug()}});
    co_return;
  }
  // Set only after a successful save, so a failed one is tried again the next time.
  remembered_session_end_ = connected;
}

asio::awaitable<Result<std::optional<std::uint32_t>>> VpnRuntime::select_node(std::string node,
                                                                              Ticket ticket) {
  auto turn = co_await wait_turn(std::move(ticket));
  co_return co_await select_node(std::move(node), turn);
}

// The engine has to confirm the node before anything is recorded, so a refused choice leaves the
// file, the state and the page as they were.
asio::awaitable<Result<std::optional<std::uint32_t>>> VpnRuntime::select_node(std::string node,
                                                                              Turn&) {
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
  std::function<Status()> save = [node] { return save_last_node(node); };
  auto saved = co_await platform_step("save_last_node", std::move(save));
  // A failed save does not fail the change: the engine is on the new node already, and only the
  // next start would miss it.
  if (!saved) {
    kLog.warn("save last node failed", {{"e", saved.error().debug()}, {"node", node}});
    diag_line("save last node failed node=" + node + " error=" + saved.error().debug());
  }
  state_.store_current_node(node, *selected);
  emit_event(app_, event::kNodeChanged, payload::node_changed(node, *selected));
  kLog.info("select_node completed", {{"node", node}, {"delay_ms", debug_optional(*selected)}});
  diag_line("select_node completed node=" + node + " delay_ms=" + debug_optional(*selected));
  co_return *selected;
}

// Works without a turn, so it can run beside a stop. The lock covers both the look at the engine
// and the storing of the task, and the stream it replaces is aborted after the lock is released.
Status VpnRuntime::start_log_stream(std::string level) {
  TaskHandle old;
  {
    // One look at the slot: a stop that has taken the engine leaves no room
    // for a stream to a dead port.
    std::lock_guard lock(slots_mutex_);
    if (!engine_) return fail(AppError::core_not_running());
    old = std::exchange(
        log_task_, spawn_task(async_.executor(),
                              log_stream(app_.broadcaster(), engine_->ctl_port(), engine_->secret(),
                                         std::move(level), options_.streams)));
  }
  old.abort();
  return {};
}

void VpnRuntime::stop_log_stream() {
  // Leaves an empty handle in the slot, so stopping twice or without a stream does no harm.
  abort_task(log_task_);
}

}  // namespace norvel
