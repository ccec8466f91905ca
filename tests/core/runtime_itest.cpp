#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "boot_log/log.hpp"
#include "core/runtime.hpp"
#include "persistence/config_file.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/fake_hosts.hpp"
#include "support/fake_system_proxy.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::process_alive;
using testing::run;
using namespace std::chrono_literals;
using testing::FakeSystemProxy;
using testing::HttpRequest;
using testing::HttpResponse;

// One signed-in program with a subscription server, the engine stand-in and
// a recording system proxy.
struct Rig {
  // Without a handler the server answers with the tiny subscription. Members are built in the
  // order they are declared, not in the order written here: home comes first, and broadcaster is
  // ready before app takes it.
  explicit Rig(std::function<HttpResponse(const HttpRequest&)> subscription = nullptr)
      : server(subscription ? std::move(subscription) : [](const HttpRequest&) {
          HttpResponse r;
          r.body = testing::tiny_subscription();
          return r;
        }),
        app(broadcaster, nullptr) {
    // The URL needs the server's port, so signing in waits until the server member exists. A start
    // without credentials is refused, so this line is what lets the other tests connect.
    state.set_credentials({"token", server.base_url() + "/api/v1/client/subscribe?token=t0ken"});
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.connect_limit = 20s;
    // The empty list means no service bases, which leaves the subscribe URL's own host as the one
    // candidate.
    options.subscription = {2s, std::vector<std::string>{}};
    runtime = std::make_shared<VpnRuntime>(async, state, app, proxy, options);
  }
  ~Rig() {
    run(async, runtime->stop());
    async.shutdown();  // nothing may run once the members below start going away
  }

  // Keeps the order of emission and skips other events such as node-changed, so a test can compare
  // the complete path of states and not just the last one.
  std::vector<std::string> states() const {
    std::vector<std::string> out;
    for (const auto& [event, body] : broadcaster->events()) {
      if (event == "connection-state-changed") out.push_back(nlohmann::json::parse(body)["state"]);
    }
    return out;
  }
  std::string diagnostics() const { return testing::read_text(home.log_dir() / "diagnostic.log"); }
  // Stopping an engine removes this file, so a file still present after a failed start means that
  // the clean-up did not finish.
  bool engine_pid_file() const {
    return std::filesystem::exists(home.data_dir() / "clash/mihomo.pid");
  }

  // Declared first and so destroyed last: the members below still have the isolated folders while
  // they shut down.
  testing::IsolatedHome home;
  testing::LoopbackHttpServer server;
  AsyncRuntime async;
  AppState state;
  std::shared_ptr<testing::RecordingBroadcaster> broadcaster =
      std::make_shared<testing::RecordingBroadcaster>();
  AppHandle app;
  std::shared_ptr<FakeSystemProxy> proxy = std::make_shared<FakeSystemProxy>();
  std::shared_ptr<VpnRuntime> runtime;
};

TEST(VpnRuntime, ConnectsSetsTheProxyAndDisconnects) {
  Rig rig;
  auto started = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(started) << started.error().debug();
  // The result has two layers: an error means the start failed, while a null engine inside a good
  // result means that this call started nothing.
  ASSERT_TRUE(*started);
  const auto engine = *started;
  auto snapshot = rig.state.snapshot();
  EXPECT_EQ(snapshot.state, ConnectionState::Connected);
  EXPECT_TRUE(snapshot.current_node) << "a node was chosen";
  // Comparing the complete list also proves that the proxy was set once, and to the mixed port of
  // the engine that was returned.
  EXPECT_EQ(rig.proxy->calls(),
            (std::vector<std::string>{"set 127.0.0.1:" + std::to_string(engine->mixed_port())}));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"Connecting", "Connected"}));
  EXPECT_EQ(*load_last_node(), snapshot.current_node);

  // A second start while connected starts nothing and changes nothing.
  auto again = run(rig.async, rig.runtime->start());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  EXPECT_NE(rig.diagnostics().find("vpn start_inner ignored sidecar_already_running"),
            std::string::npos);

  // The pid is copied before the stop, because a stopped engine no longer reports one.
  auto pid = *engine->pid();
  run(rig.async, rig.runtime->stop());
  EXPECT_FALSE(process_alive(pid));
  // The node survives the disconnect, so the snapshot still names the last one used.
  EXPECT_EQ(rig.state.snapshot(),
            (ConnectionSnapshot{ConnectionState::Disconnected, snapshot.current_node, {}}));
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
  EXPECT_FALSE(rig.runtime->current_engine());
}

TEST(VpnRuntime, TwoQuickStartsRunOneEngine) {
  Rig rig;
  // Both starts are queued before either future is waited for. Calling run() twice would finish
  // the first start before the second began, and the two would not overlap.
  auto first = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  auto second = asio::co_spawn(rig.async.executor(), rig.runtime->start(), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a && b);
  // The check above only rules out errors. Here one pointer must be set and the other null, in
  // either order, since the executor decides which start comes first.
  EXPECT_NE(static_cast<bool>(*a), static_cast<bool>(*b)) << "exactly one started an engine";
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
}

TEST(VpnRuntime, SignedOutStartIsRefusedWithoutTouchingTheState) {
  Rig rig;
  // Replaces the credentials that the Rig's constructor set, which takes the state back to signed
  // out.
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
  // The arrange step runs on the finished Rig just before the start. Only the beginning of the
  // error is compared, since what follows may vary, such as the time or the exit status.
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string error_prefix;
    std::optional<std::string> env_fault;
  };
  const std::vector<Case> cases = {
      {"subscription server hangs", [](Rig&) {}, "connection start timed out after", std::nullopt},
      {"engine exits at once", [](Rig&) {}, "mihomo exited before ready", "parse"},
      {"system proxy refuses",
       [](Rig& rig) { rig.proxy->set_error = AppError::internal("scutil: denied"); },
       "scutil: denied", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the Rig, so the variable is set before an engine can be spawned and is still
    // set while the Rig is taken down.
    std::optional<testing::ScopedEnv> fault;
    if (c.env_fault) fault.emplace("STANDIN_ENGINE_FAIL", *c.env_fault);
    // The case name doubles as the switch here, so renaming the first case means changing this
    // text too.
    bool hang = std::string(c.name) == "subscription server hangs";
    Rig rig([hang](const HttpRequest&) {
      HttpResponse r;
      r.never_answer = hang;
      r.body = testing::tiny_subscription();
      return r;
    });
    if (hang) {
      // Rebuild with a short connect limit and a long download limit.
      VpnRuntimeOptions options;
      options.program = testing::engine_standin();
      // 700ms runs out well before the 2s of the download, so the error comes from the connect
      // limit and not from the subscription request.
      options.connect_limit = 700ms;
      options.subscription = {2s, std::vector<std::string>{}};
      // The new runtime shares the Rig's state, app and proxy, so the checks below read the same
      // objects in all three cases.
      rig.runtime = std::make_shared<VpnRuntime>(rig.async, rig.state, rig.app, rig.proxy, options);
    }
    c.arrange(rig);
    auto started = run(rig.async, rig.runtime->start());
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().message().starts_with(c.error_prefix)) << started.error().debug();
    EXPECT_EQ(rig.state.snapshot().state, ConnectionState::ConnectFailed);
    EXPECT_EQ(rig.states().back(), "ConnectFailed");
    EXPECT_FALSE(rig.runtime->current_engine());
    EXPECT_FALSE(rig.engine_pid_file()) << "no engine left running";
    // Stops the test here if nothing was recorded, as back() on an empty vector is undefined.
    ASSERT_FALSE(rig.proxy->calls().empty());
    EXPECT_EQ(rig.proxy->calls().back(), "clear");
    EXPECT_EQ(*rig.proxy->current(), std::nullopt);
  }
}

TEST(VpnRuntime, TunFallsBackToSystemProxyAndSavesTheMode) {
  Rig rig;
  AppSettings tun;
  tun.mode = ProxyMode::Tun;
  // The mode is set both on disk and in memory, because the fallback has to change both; the two
  // checks after the start read one each.
  ASSERT_TRUE(save_settings(tun));
  rig.state.update_settings([](AppSettings& s) { s.mode = ProxyMode::Tun; },
                            [](const AppSettings&) {});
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
  // The fallback sets the proxy once, with no extra clear or second set on the way.
  EXPECT_EQ(rig.proxy->calls().size(), 1u);
}

TEST(VpnRuntime, StopWithNothingRunningShowsTheLastSavedNode) {
  Rig rig;
  // Saved after the Rig was built, so the node shown below cannot have been picked up when the
  // runtime was constructed.
  ASSERT_TRUE(save_last_node("日本 03"));
  run(rig.async, rig.runtime->stop());
  EXPECT_EQ(rig.state.snapshot(),
            (ConnectionSnapshot{ConnectionState::Disconnected, "日本 03", {}}));
  EXPECT_EQ(rig.states(), (std::vector<std::string>{"Disconnecting", "Disconnected"}));
  // The proxy is cleared even though this run set none.
  EXPECT_EQ(rig.proxy->calls(), (std::vector<std::string>{"clear"}));
}

TEST(VpnRuntime, ManualSelectionWhileDisconnectedFailsAndEmitsNothing) {
  Rig rig;
  auto selected = run(rig.async, rig.runtime->select_node("JP"));
  ASSERT_FALSE(selected);
  EXPECT_EQ(selected.error(), AppError::core_not_running());
  EXPECT_TRUE(rig.broadcaster->events().empty());

  // The same runtime is used on purpose: the refused selection must not get in the way of a later
  // start.
  ASSERT_TRUE(run(rig.async, rig.runtime->start()));
  auto switched = run(rig.async, rig.runtime->select_node("JP"));
  ASSERT_TRUE(switched) << switched.error().debug();
  EXPECT_EQ(rig.state.snapshot().current_node, "JP");
  EXPECT_EQ(rig.state.snapshot().state, ConnectionState::Connected);
  EXPECT_EQ(rig.broadcaster->events().back().first, "node-changed");
  // A manual choice is saved like an automatic one, so it is the node shown after the next stop.
  EXPECT_EQ(*load_last_node(), "JP");
}

}  // namespace
}  // namespace norvel
