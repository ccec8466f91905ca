#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>

#include "async/runtime.hpp"
#include "boot_log/log.hpp"
#include "core/connection/network_watch.hpp"
#include "core/connection/runtime.hpp"
#include "ipc/service_fetch.hpp"
#include "persistence/config_file.hpp"
#include "persistence/session_end.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/fake_hosts.hpp"
#include "support/fake_system_proxy.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::process_alive;
using testing::run;
using namespace std::chrono_literals;
using testing::FakeSystemProxy;
using testing::HttpRequest;
using testing::HttpResponse;

// A restart is a whole engine start, which takes long on a loaded machine.
constexpr auto kRestartWait = 45s;

// Holds whoever passes it while closed, and tells how many are held.
class Gate {
 public:
  void close() {
    std::lock_guard lock(mutex_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  void pass() {
    std::unique_lock lock(mutex_);
    ++held_;
    changed_.wait(lock, [this] { return open_; });
    --held_;
  }
  bool holding() const {
    std::lock_guard lock(mutex_);
    return held_ > 0;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  int held_ = 0;
};

// The recording proxy, with gates on set and clear and a switch that makes
// every later set fail.
class ControlledProxy : public FakeSystemProxy {
 public:
  Status set(const std::string& host, std::uint16_t port) override {
    sets.pass();
    if (refuse_sets) return fail(AppError::internal("proxy refused"));
    return FakeSystemProxy::set(host, port);
  }
  Status clear() override {
    clears.pass();
    return FakeSystemProxy::clear();
  }

  Gate sets;
  Gate clears;
  std::atomic<bool> refuse_sets{false};
};

// One signed-in program with a subscription server, the engine stand-in and
// a recording system proxy.
struct RuntimeRig {
  explicit RuntimeRig(std::function<HttpResponse(const HttpRequest&)> subscription = nullptr,
               std::function<void(VpnRuntimeOptions&)> adjust = nullptr)
      : server(subscription ? std::move(subscription) : [](const HttpRequest&) {
          HttpResponse r;
          r.body = testing::tiny_subscription();
          return r;
        }),
        app(broadcaster, nullptr) {
    state.set_credentials({"token", server.base_url() + "/api/v1/client/subscribe?token=t0ken"});
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.readiness_limit = testing::kStandinReadiness;
    options.connect_limit = 20s;
    options.subscription = {2s, std::vector<std::string>{}};
    // A quick watchdog; the back-offs stay apart so the log tells them apart.
    options.watchdog.period = 150ms;
    options.watchdog.backoff = {20ms, 40ms, 60ms};
    options.streams.reconnect_pause = 20ms;
    if (adjust) adjust(options);
    runtime = std::make_shared<VpnRuntime>(async, state, app, proxy, options);
  }
  ~RuntimeRig() {
    proxy->sets.open();
    proxy->clears.open();
    run(async, runtime->stop());
    async.shutdown();  // nothing may run once the members below start going away
  }

  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& [event, body] : broadcaster->events()) {
      if (event == "connection-state-changed") out.push_back(nlohmann::json::parse(body)["state"]);
    }
    return out;
  }
  // The states announced after the first `skip` ones.
  std::vector<std::string> states_after(std::size_t skip) const {
    auto all = states();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(skip, all.size())), all.end()};
  }
  std::string diagnostics() const { return testing::read_text(home.log_dir() / "diagnostic.log"); }
  bool engine_pid_file() const {
    return std::filesystem::exists(home.data_dir() / "clash/mihomo.pid");
  }
  pid_t engine_pid() const {
    auto engine = runtime->current_engine();
    return engine ? engine->pid().value_or(-1) : -1;
  }
  // Kills the running engine the way a crash would and returns its pid.
  pid_t crash_engine() const {
    const pid_t pid = engine_pid();
    EXPECT_GT(pid, 0);
    if (pid > 0) ::kill(pid, SIGKILL);
    return pid;
  }
  ConnectionState connection() const { return state.snapshot().state; }

  testing::IsolatedHome home;
  testing::LoopbackHttpServer server;
  AsyncRuntime async;
  AppState state;
  std::shared_ptr<testing::RecordingBroadcaster> broadcaster =
      std::make_shared<testing::RecordingBroadcaster>();
  AppHandle app;
  std::shared_ptr<ControlledProxy> proxy = std::make_shared<ControlledProxy>();
  std::shared_ptr<VpnRuntime> runtime;
};

// What the next start reads: whether the last run ended connected.
bool ended_connected() {
  auto ended = load_ended_connected();
  EXPECT_TRUE(ended) << ended.error().debug();
  return ended && *ended;
}

// The engines spawned so far, from the diagnostic log.
std::vector<pid_t> spawned_pids(const RuntimeRig& rig) {
  std::vector<pid_t> pids;
  const std::string text = rig.diagnostics();
  const std::string mark = "mihomo spawned pid=";
  for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + 1)) {
    pids.push_back(static_cast<pid_t>(std::stol(text.substr(at + mark.size()))));
  }
  return pids;
}

// Nothing keeps running for an engine that is gone: no feed retrying its
// port, no watchdog looking for it. A leftover stream would warn every 20 ms.
void expect_nothing_left_running(const ScopedLogCapture& logs) {
  EXPECT_FALSE(eventually(
      [&] {
        return logs.contains("ws connect / read failed") || logs.contains("watchdog:") ||
               logs.contains("vpn start_inner begin");
      },
      600ms))
      << "something still runs for the stopped engine";
}

TEST(VpnRuntime, ConnectsSetsTheProxyAndDisconnects) {
  RuntimeRig rig;
  auto started = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(started) << started.error().debug();
  ASSERT_TRUE(*started);
  const auto engine = *started;
  auto snapshot = rig.state.snapshot();
  EXPECT_EQ(snapshot.state, ConnectionState::Connected);
  EXPECT_TRUE(snapshot.current_node) << "a node was chosen";
  EXPECT_EQ(rig.proxy->calls(),
            (std::vector<std::string>{"set 127.0.0.1:" + std::to_string(engine->mixed_port())}));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(*load_last_node(), snapshot.current_node);
  EXPECT_TRUE(rig.runtime->wants_connection());
  EXPECT_TRUE(ended_connected()) << "the next start would not connect";

  // A second start while connected starts nothing and changes nothing.
  auto again = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  EXPECT_NE(rig.diagnostics().find("vpn start_inner ignored sidecar_already_running"),
            std::string::npos);

  auto pid = *engine->pid();
  run(rig.async, rig.runtime->stop());
  EXPECT_FALSE(process_alive(pid));
  EXPECT_EQ(rig.state.snapshot(),
            (ConnectionSnapshot{ConnectionState::Disconnected, snapshot.current_node, {}}));
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_FALSE(rig.runtime->wants_connection());
  EXPECT_FALSE(ended_connected()) << "the user's disconnect was not kept";
}

// Where the desktop has no proxy setting to write, connecting still runs the
// engine, and the state carries the address to set by hand instead of a bare
// "connected"; the address goes with the connection.
TEST(VpnRuntime, WithoutASettableSystemProxyTheStateNamesTheAddressToSetByHand) {
  RuntimeRig rig;
  rig.proxy->settable = false;
  auto started = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(started) << started.error().debug();
  ASSERT_TRUE(*started);
  const auto port = (*started)->mixed_port();
  auto snapshot = rig.state.snapshot();
  EXPECT_EQ(snapshot.state, ConnectionState::Connected);
  EXPECT_EQ(snapshot.manual_proxy_port, port);
  EXPECT_TRUE(rig.proxy->calls().empty()) << "nothing was set";
  const auto [event, body] = rig.broadcaster->events().back();
  EXPECT_EQ(event, "connection-state-changed");
  EXPECT_EQ(nlohmann::json::parse(body)["manualProxy"], "127.0.0.1:" + std::to_string(port));

  run(rig.async, rig.runtime->stop());
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Disconnected);
  EXPECT_EQ(rig.state.snapshot().manual_proxy_port, std::nullopt);
}

// The page's slow requests have threads of their own: a connect made while
// they hang takes its usual course, its 3 s platform steps included.
TEST(VpnRuntime, ConnectsWhilePageRequestsHang) {
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::LoopbackHttpServer service([released](const HttpRequest&) {
    released.wait();
    return HttpResponse{};
  });
  RuntimeRig rig;
  ServiceFetch fetch(rig.async, {service.base_url()});
  std::vector<std::future<ServiceFetchResult>> hanging;
  for (int i = 0; i < AsyncRuntime::kBlockingThreads; ++i) {
    ServiceRequest request{"GET", service.base_url() + "/api/v1/user/info", {}, {}};
    request.timeout = kServiceFetchMaxTimeout;
    hanging.push_back(asio::co_spawn(rig.async.executor(), fetch.fetch(request), asio::use_future));
  }
  ASSERT_TRUE(eventually([&] { return service.requests().size() == hanging.size(); }));

  auto started = run(rig.async, rig.runtime->start());
  EXPECT_TRUE(started && *started) << (started ? "" : started.error().debug());
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  release.set_value();
  for (auto& request : hanging) EXPECT_TRUE(request.get());
}

// Once quitting began nothing connects again, whoever asks: the tray, the
// page, a reconnect, or a start that was already waiting for the stop.
TEST(VpnRuntime, NothingConnectsOnceQuittingBegan) {
  RuntimeRig rig;
  auto connected = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(connected && *connected) << (connected ? "" : connected.error().debug());

  rig.runtime->refuse_connections();
  auto stop = asio::co_spawn(rig.async.executor(), rig.runtime->stop(), asio::use_future);
  auto racing = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  stop.get();
  auto raced = racing.get();
  auto later = run(rig.async, rig.runtime->start());
  auto reconnected = run(rig.async, rig.runtime->reconnect_if_wanted());

  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), AppError::internal("the program is quitting"));
  EXPECT_FALSE(reconnected);
  EXPECT_TRUE(!raced || !*raced) << "a start racing the stop launched an engine";
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Disconnected);
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
  // Quitting is no disconnect: the next start connects again.
  EXPECT_TRUE(ended_connected());
}

TEST(VpnRuntime, TwoQuickStartsRunOneEngine) {
  RuntimeRig rig;
  auto first = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  auto second = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  EXPECT_NE(static_cast<bool>(*a), static_cast<bool>(*b)) << "exactly one started an engine";
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
}

TEST(VpnRuntime, SignedOutStartIsRefusedWithoutTouchingTheState) {
  RuntimeRig rig;
  rig.state.set_credentials({});
  auto started = run(rig.async, rig.runtime->start());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), AppError::permission("not logged in"));
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::NotLoggedIn);
  EXPECT_TRUE(rig.broadcaster->events().empty());
  EXPECT_TRUE(rig.proxy->calls().empty());
}

// Every failed start ends with no engine, the proxy cleared and ConnectFailed.
TEST(VpnRuntime, FailedStartsCleanUp) {
  struct Case {
    const char* name;
    std::function<void(RuntimeRig&)> arrange;
    std::string error_prefix;
    std::optional<std::string> env_fault;
  };
  const std::vector<Case> cases = {
      {"subscription server hangs", [](RuntimeRig&) {}, "connection start timed out after",
       std::nullopt},
      {"engine refuses its profile", [](RuntimeRig&) {},
       "代理核心无法载入此订阅的配置：Parse config error", "parse"},
      {"system proxy refuses",
       [](RuntimeRig& rig) { rig.proxy->set_error = AppError::internal("scutil: denied"); },
       "scutil: denied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<testing::ScopedEnv> fault;
    if (c.env_fault) fault.emplace("STANDIN_ENGINE_FAIL", *c.env_fault);
    const bool hang = std::string(c.name) == "subscription server hangs";
    RuntimeRig rig(
        [hang](const HttpRequest&) {
          HttpResponse r;
          r.never_answer = hang;
          r.body = testing::tiny_subscription();
          return r;
        },
        [hang](VpnRuntimeOptions& options) {
          if (hang) options.connect_limit = 700ms;  // far below the download's own limit
        });
    c.arrange(rig);
    auto started = run(rig.async, rig.runtime->start());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.error_prefix)) << started.error().debug();
    EXPECT_EQ(rig.state.snapshot().state, ConnectionState::ConnectFailed);
    EXPECT_EQ(rig.states().back(), "ConnectFailed");
    EXPECT_FALSE(rig.runtime->current_engine());
    EXPECT_FALSE(rig.engine_pid_file()) << "no engine left running";
    ASSERT_FALSE(rig.proxy->calls().empty());
    EXPECT_EQ(rig.proxy->calls().back(), "clear");
    EXPECT_EQ(*rig.proxy->current(), std::nullopt);
    EXPECT_FALSE(ended_connected()) << "a failed connect counts as connected";
  }
}

TEST(VpnRuntime, TunFallsBackToSystemProxyAndSavesTheMode) {
  RuntimeRig rig;
  AppSettings tun;
  tun.mode = ProxyMode::Tun;
  ASSERT_TRUE(save_settings(tun));
  ASSERT_TRUE(rig.state.update_settings([](AppSettings& s) { s.mode = ProxyMode::Tun; },
                                        [](const AppSettings&) -> Status { return {}; }));
  auto started = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(started && *started) << (started ? "" : started.error().debug());
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  EXPECT_EQ(rig.state.settings().mode, ProxyMode::SystemProxy);
  EXPECT_EQ(load_settings()->mode, ProxyMode::SystemProxy);
  auto diag = rig.diagnostics();
  EXPECT_NE(diag.find("macos tun unavailable; falling back to system_proxy error=HelperMissing"),
            std::string::npos);
  EXPECT_NE(diag.find("network mode configured requested_mode=Tun effective_mode=SystemProxy"),
            std::string::npos);
  EXPECT_EQ(rig.proxy->calls().size(), 1u);
}

TEST(VpnRuntime, StopWithNothingRunningShowsTheLastSavedNode) {
  RuntimeRig rig;
  ASSERT_TRUE(save_last_node("日本 03"));
  run(rig.async, rig.runtime->stop());
  EXPECT_EQ(rig.state.snapshot(),
            (ConnectionSnapshot{ConnectionState::Disconnected, "日本 03", {}}));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  EXPECT_EQ(rig.proxy->calls(), (std::vector<std::string>{"clear"}));
}

TEST(VpnRuntime, ManualSelectionWhileDisconnectedFailsAndEmitsNothing) {
  RuntimeRig rig;
  auto selected = run(rig.async, rig.runtime->select_node("JP"));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), AppError::core_not_running());
  EXPECT_TRUE(rig.broadcaster->events().empty());

  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  auto switched = run(rig.async, rig.runtime->select_node("JP"));
  ASSERT_TRUE(switched) << switched.error().debug();
  EXPECT_EQ(rig.state.snapshot().current_node, "JP");
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  EXPECT_EQ(rig.broadcaster->events().back().first, "node-changed");
  EXPECT_EQ(*load_last_node(), "JP");
}

// The user presses Disconnect while the connect is still under way. The
// stop does not wait for the connect under the lock:
// it ends the connect at once, answers within a second even with the panel
// frozen or the controller slow, and no engine runs or starts after it.
TEST(VpnRuntime, DisconnectCancelsTheConnectInProgressAndAnswersAtOnce) {
  for (const bool frozen_panel : {true, false}) {
    SCOPED_TRACE(frozen_panel ? "the panel is frozen" : "the controller is slow");
    // Every controller request takes 3 s: readiness probes (500 ms each)
    // never get an answer, so the start would retry until its limit.
    std::optional<testing::ScopedEnv> slow;
    if (!frozen_panel) slow.emplace("STANDIN_ENGINE_SLOW_MS", "3000");
    Gate download;
    if (frozen_panel) download.close();
    RuntimeRig rig([&download](const HttpRequest&) {
      download.pass();
      HttpResponse r;
      r.body = testing::tiny_subscription();
      return r;
    });
    auto connecting = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
    if (frozen_panel) {
      ASSERT_TRUE(eventually([&] { return download.holding(); }));
    } else {
      ASSERT_TRUE(eventually([&] { return !spawned_pids(rig).empty(); }, kRestartWait));
    }
    EXPECT_EQ(rig.connection(), ConnectionState::Connecting);

    const auto asked = std::chrono::steady_clock::now();
    auto stopping = asio::co_spawn(rig.async.executor(), rig.runtime->stop(), asio::use_future);
    const bool answered = stopping.wait_for(1s) == std::future_status::ready;
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - asked);
    download.open();  // the panel's late answer must not start anything
    ASSERT_EQ(connecting.wait_for(60s), std::future_status::ready);
    auto started = connecting.get();
    stopping.get();

    EXPECT_TRUE(answered) << "the stop answered after " << took.count() << " ms";
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(), "connection start cancelled");
    EXPECT_EQ(rig.connection(), ConnectionState::Disconnected);
    EXPECT_EQ(rig.states().back(), "Disconnected");
    EXPECT_FALSE(rig.runtime->current_engine());
    EXPECT_FALSE(rig.runtime->wants_connection());
    EXPECT_EQ(rig.proxy->calls().back(), "clear");
    const auto spawned = spawned_pids(rig);
    EXPECT_EQ(spawned.size(), frozen_panel ? 0u : 1u);
    EXPECT_FALSE(eventually([&] { return spawned_pids(rig).size() > spawned.size(); }, 1500ms))
        << "an engine was started after the stop";
    for (pid_t pid : spawned) EXPECT_TRUE(eventually([&] { return !process_alive(pid); }));
    EXPECT_FALSE(rig.engine_pid_file());
  }
}

// The quit path: a cancelled connect fails and cleans up at once, without
// waiting for the step it was stuck in, and the queued stop then ends it.
TEST(VpnRuntime, ACancelledConnectCleansUpAndTheQueuedStopEndsIt) {
  Gate download;
  download.close();
  RuntimeRig rig([&download](const HttpRequest&) {
    download.pass();
    HttpResponse r;
    r.body = testing::tiny_subscription();
    return r;
  });
  rig.runtime->cancel_connect();  // nothing running: nothing to do
  auto connecting = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return download.holding(); }));
  rig.runtime->cancel_connect();
  auto stopping = asio::co_spawn(rig.async.executor(), rig.runtime->stop(), asio::use_future);

  // Should the cancel be lost, the gate still opens so the test ends.
  if (connecting.wait_for(std::chrono::seconds(60)) != std::future_status::ready) download.open();
  auto started = connecting.get();
  stopping.get();
  download.open();
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().message(), "connection start cancelled");
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"Connecting", "ConnectFailed", "Disconnecting",
                                                    "Disconnected"}));
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
  EXPECT_FALSE(rig.runtime->wants_connection());
}

// A crashed engine is restarted, announced as CoreCrashed, then Connecting,
// then Connected, with the proxy moved to the new engine's port. The crash
// is announced when it is seen, not after the back-off: the state never
// says Connected while the engine is dead.
TEST(VpnRuntime, ACrashedEngineIsRestartedAndAnnouncedInOrder) {
  RuntimeRig rig(nullptr, [](VpnRuntimeOptions& options) {
    options.watchdog.backoff = {1500ms, 1500ms, 1500ms};
  });
  ScopedLogCapture logs;
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  const auto before = rig.states().size();
  const pid_t crashed = rig.crash_engine();

  ASSERT_TRUE(eventually([&] { return logs.contains("mihomo crash detected"); }, kRestartWait));
  EXPECT_EQ(rig.connection(), ConnectionState::CoreCrashed) << "Connected through the back-off";
  EXPECT_FALSE(logs.contains("watchdog: restart succeeded"));
  ASSERT_TRUE(
      eventually([&] { return logs.contains("watchdog: restart succeeded"); }, kRestartWait));
  EXPECT_EQ(rig.states_after(before),
            (std::vector<std::string>{"CoreCrashed", "Connecting", "Connected"}));
  auto engine = rig.runtime->current_engine();
  ASSERT_TRUE(engine);
  EXPECT_NE(*engine->pid(), crashed);
  EXPECT_FALSE(process_alive(crashed));
  EXPECT_EQ(rig.proxy->calls().back(), "set 127.0.0.1:" + std::to_string(engine->mixed_port()));
  EXPECT_TRUE(logs.contains("backoff_ms=1500"));
}

// An engine that dies a few seconds after every start is a crash loop, even
// though healthy probes come between the crashes: three restarts within the
// window, and the next crash ends in the give-up (proxy cleared,
// CoreCrashed) instead of restarting forever.
TEST(VpnRuntime, ACrashLoopEndsInGivingUp) {
  testing::ScopedEnv dies("STANDIN_ENGINE_DIE_AFTER_S", "3");
  RuntimeRig rig;
  ScopedLogCapture logs;
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  ASSERT_TRUE(eventually([&] { return logs.contains("exhausted auto-restarts"); }, 120s))
      << "restarts so far: " << spawned_pids(rig).size() - 1;
  // Giving up clears the proxy first, then lets the dead engine go.
  ASSERT_TRUE(eventually([&] {
    return rig.proxy->calls().back() == "clear" && !rig.runtime->current_engine() &&
           !rig.engine_pid_file();
  }));

  const auto lines = logs.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("watchdog: restart succeeded") != std::string::npos;
                          }),
            3);
  EXPECT_EQ(rig.connection(), ConnectionState::CoreCrashed);
  EXPECT_EQ(rig.states().back(), "CoreCrashed");
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_EQ(*rig.proxy->current(), std::nullopt);
  EXPECT_FALSE(rig.engine_pid_file());
}

// A restart that cannot start an engine ends in ConnectFailed with
// everything cleaned up, and the watchdog leaves.
TEST(VpnRuntime, AFailedRestartEndsInConnectFailed) {
  RuntimeRig rig;
  ScopedLogCapture logs;
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  const auto before = rig.states().size();
  rig.proxy->refuse_sets = true;
  const pid_t crashed = rig.crash_engine();

  ASSERT_TRUE(
      eventually([&] { return logs.contains("watchdog: sidecar absent; exiting"); }, kRestartWait));
  EXPECT_TRUE(logs.contains("watchdog: restart failed"));
  EXPECT_EQ(rig.states_after(before),
            (std::vector<std::string>{"CoreCrashed", "Connecting", "ConnectFailed"}));
  EXPECT_EQ(rig.connection(), ConnectionState::ConnectFailed);
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_FALSE(rig.engine_pid_file());
  EXPECT_FALSE(process_alive(crashed));
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
}

// Disconnect against a restart in both orders: while the watchdog backs off
// (the restart never comes), and while the restart holds the operation lock
// (the stop cancels it; the proxy set it was stuck in runs before the
// stop's clear). Either way the user ends disconnected with no engine.
TEST(VpnRuntime, DisconnectRacingAWatchdogRestartEndsDisconnected) {
  struct Case {
    const char* name;
    std::chrono::milliseconds backoff;
    bool hold_restart;
    std::vector<std::string> states;
  };
  const std::vector<Case> cases = {
      {"during the back-off", 400ms, false, {"CoreCrashed", "Disconnecting", "Disconnected"}},
      // The stop ends the restart in progress, as it ends any connect.
      {"while the restart holds the lock",
       20ms,
       true,
       {"CoreCrashed", "Connecting", "ConnectFailed", "Disconnecting", "Disconnected"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig(nullptr, [&c](VpnRuntimeOptions& options) {
      options.watchdog.backoff = {c.backoff, c.backoff, c.backoff};
    });
    ScopedLogCapture logs;
    ASSERT_TRUE(run(rig.async, rig.runtime->start()));
    const auto before = rig.states().size();
    if (c.hold_restart) rig.proxy->sets.close();
    const pid_t crashed = rig.crash_engine();
    if (c.hold_restart) {
      ASSERT_TRUE(eventually([&] { return rig.proxy->sets.holding(); }, kRestartWait));
    } else {
      ASSERT_TRUE(eventually([&] { return logs.contains("mihomo crash detected"); }));
    }
    auto stopping = asio::co_spawn(rig.async.executor(), rig.runtime->stop(), asio::use_future);
    rig.proxy->sets.open();
    stopping.get();
    auto last_engine_pid = rig.engine_pid();

    ScopedLogCapture after_stop;
    EXPECT_EQ(rig.states_after(before), c.states);
    EXPECT_EQ(rig.connection(), ConnectionState::Disconnected);
    EXPECT_EQ(last_engine_pid, -1);
    EXPECT_FALSE(rig.engine_pid_file());
    EXPECT_FALSE(process_alive(crashed));
    EXPECT_EQ(rig.proxy->calls().back(), "clear");
    expect_nothing_left_running(after_stop);
  }
}

// A reconnect nobody asked for just now (network back, machine awake) waits
// for the operation lock like anything else; when it gets it after a
// Disconnect it must do nothing.
TEST(VpnRuntime, AReconnectQueuedBehindADisconnectDoesNothing) {
  RuntimeRig rig;
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  rig.proxy->clears.close();
  auto stopping = asio::co_spawn(rig.async.executor(), rig.runtime->stop(), asio::use_future);
  ASSERT_TRUE(eventually([&] { return rig.proxy->clears.holding(); }));
  auto reconnecting =
      asio::co_spawn(rig.async.executor(), rig.runtime->reconnect_if_wanted(), asio::use_future);
  rig.proxy->clears.open();
  stopping.get();
  auto reconnected = reconnecting.get();

  ASSERT_TRUE(reconnected);
  EXPECT_FALSE(*reconnected) << "no engine was started after the Disconnect";
  EXPECT_EQ(rig.connection(), ConnectionState::Disconnected);
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_EQ(rig.states().back(), "Disconnected");
}

// What the reconnect does after each way a connection can end.
TEST(VpnRuntime, ReconnectFollowsWhatTheUserLastAskedFor) {
  struct Case {
    const char* name;
    std::function<void(RuntimeRig&)> arrange;
    bool starts;
  };
  const std::vector<Case> cases = {
      {"never connected", [](RuntimeRig&) {}, false},
      {"the connect was refused while signed out",
       [](RuntimeRig& rig) {
         const auto credentials = rig.state.credentials();
         rig.state.set_credentials({});
         ASSERT_FALSE(run(rig.async, rig.runtime->start()));
         rig.state.set_credentials(credentials);
       },
       false},
      {"disconnected by the user",
       [](RuntimeRig& rig) {
         ASSERT_TRUE(run(rig.async, rig.runtime->start()));
         run(rig.async, rig.runtime->stop());
       },
       false},
      {"the last connect failed",
       [](RuntimeRig& rig) {
         rig.proxy->refuse_sets = true;
         ASSERT_FALSE(run(rig.async, rig.runtime->start()));
         rig.proxy->refuse_sets = false;
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeRig rig;
    c.arrange(rig);
    auto reconnected = run(rig.async, rig.runtime->reconnect_if_wanted());
    ASSERT_TRUE(reconnected) << reconnected.error().debug();
    EXPECT_EQ(static_cast<bool>(*reconnected), c.starts);
    EXPECT_EQ(rig.connection() == ConnectionState::Connected, c.starts);
  }
}

// When restarts run out the dead engine leaves its slot and the system proxy
// stops pointing at it; the state stays CoreCrashed until the user or the
// reconnect starts afresh.
TEST(VpnRuntime, GivingUpAfterRestartsReleasesTheDeadEngineAndTheProxy) {
  RuntimeRig rig(nullptr, [](VpnRuntimeOptions& options) {
    // Room for the test to kill each restarted engine before its first probe.
    options.watchdog.period = 600ms;
  });
  ScopedLogCapture logs;
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  std::vector<pid_t> crashed{rig.crash_engine()};
  for (int restart = 1; restart <= 3; ++restart) {
    ASSERT_TRUE(eventually(
        [&] {
          const pid_t pid = rig.engine_pid();
          return pid > 0 && pid != crashed.back();
        },
        kRestartWait))
        << "restart " << restart;
    crashed.push_back(rig.crash_engine());
  }
  ASSERT_TRUE(eventually([&] { return logs.contains("exhausted auto-restarts"); }));
  ASSERT_TRUE(eventually([&] { return rig.engine_pid_file() == false; }));
  ASSERT_TRUE(eventually([&] { return rig.proxy->calls().back() == "clear"; }));

  EXPECT_EQ(rig.connection(), ConnectionState::CoreCrashed);
  EXPECT_EQ(rig.states().back(), "CoreCrashed");
  EXPECT_FALSE(rig.runtime->current_engine());
  EXPECT_EQ(*rig.proxy->current(), std::nullopt);
  for (pid_t pid : crashed) EXPECT_FALSE(process_alive(pid));
  EXPECT_TRUE(rig.runtime->wants_connection()) << "the user did not disconnect";

  // The reconnect after a wake or a network change starts cleanly.
  auto reconnected = run(rig.async, rig.runtime->reconnect_if_wanted());
  ASSERT_TRUE(reconnected && *reconnected) << (reconnected ? "" : reconnected.error().debug());
  EXPECT_EQ(rig.connection(), ConnectionState::Connected);
  EXPECT_EQ(rig.proxy->calls().back(),
            "set 127.0.0.1:" + std::to_string((*reconnected)->mixed_port()));
}

// The network watch's first check only sets its baseline: a network that
// was there all along never "came up", so right after a failed connect it
// starts nothing. A real return of the network later does reconnect.
TEST(VpnRuntime, TheNetworkWatchsFirstCheckIsOnlyABaseline) {
  RuntimeRig rig;
  ScopedLogCapture logs;
  rig.proxy->refuse_sets = true;
  ASSERT_FALSE(run(rig.async, rig.runtime->start()));
  rig.proxy->refuse_sets = false;
  ASSERT_EQ(rig.connection(), ConnectionState::ConnectFailed);
  const auto spawned = spawned_pids(rig).size();

  struct OnlineScript {
    std::mutex mutex;
    std::deque<bool> online{true, true, false, true};
    std::atomic<int> passes{0};
    std::atomic<bool> go_on{false};  // the third check waits for the test
  };
  auto script = std::make_shared<OnlineScript>();
  NetworkWatchOptions options;
  options.period = 5ms;
  options.probe = [script]() -> asio::awaitable<bool> {
    const int pass = ++script->passes;
    while (pass == 3 && !script->go_on) {
      asio::steady_timer pause(co_await asio::this_coro::executor, 5ms);
      co_await pause.async_wait(asio::use_awaitable);
    }
    std::lock_guard lock(script->mutex);
    if (script->online.empty()) co_return true;
    const bool next = script->online.front();
    script->online.pop_front();
    co_return next;
  };
  StartConnection reconnect = [runtime = rig.runtime]() -> asio::awaitable<Status> {
    auto started = co_await runtime->reconnect_if_wanted();
    if (!started) co_return fail(started.error());
    co_return Status{};
  };
  // The rig outlives the watch: shares that own nothing.
  std::shared_ptr<const AppState> state(&rig.state, [](const AppState*) {});
  std::shared_ptr<const AppHandle> app(&rig.app, [](const AppHandle*) {});
  auto watch =
      spawn_task(rig.async.executor(), network_watch(state, app, reconnect, std::move(options)));

  // Two checks online have passed (the third is waiting): nothing started.
  ASSERT_TRUE(eventually([&] { return script->passes >= 3; }));
  EXPECT_FALSE(logs.contains("auto-reconnect: starting connection"));
  EXPECT_EQ(spawned_pids(rig).size(), spawned);
  EXPECT_EQ(rig.connection(), ConnectionState::ConnectFailed);

  // Offline, then online again: that is the network coming up.
  script->go_on = true;
  ASSERT_TRUE(
      eventually([&] { return rig.connection() == ConnectionState::Connected; }, kRestartWait));
  EXPECT_TRUE(logs.contains("auto-reconnect: starting connection reason=NetworkUp"));
  EXPECT_EQ(spawned_pids(rig).size(), spawned + 1);
  watch.abort();
}

}  // namespace
}  // namespace norvel
