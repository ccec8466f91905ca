#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <future>

#include "commands/harness.hpp"
#include "core/connection/runtime.hpp"
#include "core/updater/updater_support.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/fake_system_proxy.hpp"
#include "support/http_server.hpp"
#include "support/panel_standin.hpp"

namespace norvel {
namespace {

using namespace std::chrono_literals;
using commands::CommandReply;
using testing::eventually;
using testing::http_get;
using testing::http_post_json;
using Json = nlohmann::json;

// The shell's clean quit as far as the core can see it: the connection is
// stopped (engine, system proxy) before the process would exit.
class QuittingWindows : public testing::FakeWindows {
 public:
  // Records the call through the base class, then starts the stop on the async runtime and returns
  // without waiting for it. The handler holds its own reference to the flag and sets it even when
  // stop ends with an exception, so the flag means finished, not succeeded.
  void clean_quit() override {
    FakeWindows::clean_quit();
    if (!runtime) return;
    boost::asio::co_spawn(async->executor(), runtime->stop(),
                          [done = stopped](std::exception_ptr) { done->store(true); });
  }

  // Must be set whenever runtime is, because clean_quit tests only runtime before it uses this
  // pointer.
  AsyncRuntime* async = nullptr;
  std::shared_ptr<VpnRuntime> runtime;
  std::shared_ptr<std::atomic<bool>> stopped = std::make_shared<std::atomic<bool>>(false);
};

// A signed-in program with the panel stand-in as its service, the engine
// stand-in and a recording system proxy, driven through the command router.
struct UpdaterRig {
  UpdaterRig()
      : subscription([](const testing::HttpRequest&) {
          testing::HttpResponse r;
          r.body = testing::tiny_subscription();
          return r;
        }) {
    http_post_json(panel.base_url() + "/_control/reset", "{}");
    // The subscribe address points at the local server above, so the profile download gets the
    // tiny subscription.
    state.set_credentials(
        {"token", subscription.base_url() + "/api/v1/client/subscribe?token=t0ken"});
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.connect_limit = 20s;
    options.subscription = {2s, std::vector<std::string>{}};
    runtime = std::make_shared<VpnRuntime>(async, state, app, proxy, options);
    // These are filled in late because of a circle: the runtime takes app, app takes windows, and
    // windows needs the runtime to stop it.
    windows->async = &async;
    windows->runtime = runtime;

    UpdaterOptions updater;
    updater.service.base_urls = std::vector<std::string>{panel.base_url()};
    updater.service.request_timeout = 5s;
    updater.launcher = launcher.program();
    updater.quit_pause = 50ms;
    // The router is an optional because its services include the runtime, which exists only from
    // this point on. Credentials, autostart and stop_connection stay null, so a test for a command
    // that uses them has to supply them first.
    router.emplace(commands::CommandServices{
        .async = async,
        .state = state,
        .app = app,
        .credentials = nullptr,
        .launch_at_login = nullptr,
        .url_opener = browser,
        .runtime = runtime,
        .stop_connection = nullptr,
        .updater = updater,
    });
  }
  // The order matters: stop is a coroutine that needs a working async runtime, so the shutdown
  // comes second. After the install test this is a second stop, so stop has to accept being called
  // again.
  ~UpdaterRig() {
    testing::run(async, runtime->stop());
    async.shutdown();
  }

  CommandReply call(const std::string& name, const Json& args = Json::object()) {
    // Sharing the promise makes the callback copyable and keeps the promise alive until the reply
    // is set.
    auto promise = std::make_shared<std::promise<CommandReply>>();
    auto future = promise->get_future();
    router->invoke(name, args, "main",
                   [promise](CommandReply reply) { promise->set_value(std::move(reply)); });
    EXPECT_EQ(future.wait_for(60s), std::future_status::ready) << name;
    return future.get();
  }

  // Members are built from top to bottom and destroyed in reverse. The home therefore exists
  // before the others and outlasts them, async precedes the runtime that uses it, and events and
  // windows precede app.
  testing::IsolatedHome home;
  testing::PanelStandin panel;
  testing::LoopbackHttpServer subscription;
  testing::RecordingLauncher launcher;
  AsyncRuntime async;
  AppState state;
  std::shared_ptr<testing::RecordingBroadcaster> events =
      std::make_shared<testing::RecordingBroadcaster>();
  std::shared_ptr<QuittingWindows> windows = std::make_shared<QuittingWindows>();
  AppHandle app{events, windows};
  std::shared_ptr<testing::FakeSystemProxy> proxy = std::make_shared<testing::FakeSystemProxy>();
  std::shared_ptr<testing::RecordingOpener> browser = std::make_shared<testing::RecordingOpener>();
  std::shared_ptr<VpnRuntime> runtime;
  std::optional<commands::CommandRouter> router;
};

TEST(UpdateCommands, InstallWhileConnectedLaunchesTheInstallerAndQuitsCleanly) {
  UpdaterRig rig;
  auto started = testing::run(rig.async, rig.runtime->start());
  ASSERT_TRUE(started && *started) << (started ? "no engine" : started.error().debug());
  // The process id is taken now, because after the quit there is no current engine to ask.
  const pid_t engine = *(*started)->pid();
  ASSERT_TRUE(rig.proxy->current().value());

  auto checked = rig.call("system_check_for_update");
  ASSERT_EQ(checked.kind, CommandReply::Kind::Ok) << checked.value.dump();
  ASSERT_TRUE(checked.value.is_object());
  // fileName is also in the record and sorts before this key, so finding latestVersionName first
  // shows that the fields are not in alphabetical order.
  EXPECT_EQ(checked.value.begin().key(), "latestVersionName");
  EXPECT_EQ(checked.value.size(), 12u);

  auto installed = rig.call("system_install_update", {{"info", checked.value}});
  ASSERT_EQ(installed.kind, CommandReply::Kind::Ok) << installed.value.dump();
  EXPECT_TRUE(installed.value.is_null());

  const auto installer =
      rig.home.data_dir() / "updates" / checked.value["fileName"].get<std::string>();
  // The installer is started once, with its path under the updates folder as the whole command
  // line.
  EXPECT_EQ(rig.launcher.launched(1), std::vector<std::string>{installer.string()});
  EXPECT_EQ(rig.windows->calls(), std::vector<std::string>{"clean_quit"});
  // The install reply does not wait for the connection to stop, so the checks below are valid only
  // once this flag is up.
  ASSERT_TRUE(eventually([&] { return rig.windows->stopped->load(); }, 20s));
  EXPECT_FALSE(rig.proxy->current().value()) << "the system proxy is cleared";
  EXPECT_EQ(rig.proxy->calls().back(), "clear");
  EXPECT_FALSE(rig.runtime->current_engine());
  // The exit is polled, since the process may vanish a little after stop has finished.
  EXPECT_TRUE(eventually([&] { return !testing::process_alive(engine); }));
}

TEST(UpdateCommands, BadRecordsAndPagesAreRefusedWithoutSideEffects) {
  UpdaterRig rig;
  struct Case {
    const char* name;
    Json args;
    CommandReply::Kind kind;
    std::string value;
  };
  // A complete record is fetched from the panel and only its file name is spoiled, so the file
  // name check is what has to fail. A hand-made record with a field left out would be refused
  // earlier, as the second case shows.
  Json dotdot = Json::parse(
      http_get(rig.panel.base_url() +
               "/api/v1/client/app/getVersion?platform=linux&versionName=1.0.0"))["data"];
  dotdot["fileName"] = "..";
  const std::vector<Case> cases = {
      {"system_install_update",
       {{"info", 5}},
       CommandReply::Kind::Refused,
       "invalid args `info` for command `system_install_update`: invalid type: integer `5`, "
       "expected struct UpdateInfo"},
      {"system_install_update",
       {{"info", {{"fileName", "x"}}}},
       CommandReply::Kind::Refused,
       "invalid args `info` for command `system_install_update`: missing field "
       "`latestVersionName`"},
      {"system_install_update",
       {{"info", dotdot}},
       CommandReply::Kind::Error,
       R"({"kind":"Internal","message":"update file name must be a single file name"})"},
      {"system_open_download_site",
       {{"url", "http://download.example/"}},
       CommandReply::Kind::Error,
       R"({"kind":"Permission","message":"download site must be https"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.dump());
    auto reply = rig.call(c.name, c.args);
    EXPECT_EQ(reply.kind, c.kind);
    // A refusal is a JSON string, read here without its quotes, while an error is an object and is
    // compared as dumped text.
    EXPECT_EQ(reply.kind == CommandReply::Kind::Refused ? reply.value.get<std::string>()
                                                        : reply.value.dump(),
              c.value);
  }
  // The folder is absent in a new home, so finding none shows that no case got as far as storing
  // an installer.
  EXPECT_FALSE(std::filesystem::exists(rig.home.data_dir() / "updates"));
  EXPECT_TRUE(rig.windows->calls().empty());
  EXPECT_TRUE(rig.browser->urls().empty());
  EXPECT_EQ(Json::parse(http_get(rig.panel.base_url() + "/_control/reports"))["data"].size(), 0u);

  // The good address comes last, because it adds an entry to the browser list that had to be empty
  // above. It also shows that the recorder does work, so the empty list meant something.
  auto opened = rig.call("system_open_download_site", {{"url", "https://download.example/"}});
  EXPECT_EQ(opened.kind, CommandReply::Kind::Ok) << opened.value.dump();
  EXPECT_EQ(rig.browser->urls(), std::vector<std::string>{"https://download.example/"});
}

}  // namespace
}  // namespace norvel
