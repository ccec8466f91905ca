/*
 * Connects a program in a forked child, kills it, and runs the recovery step in the parent. The
 * child hands back the engine's process id, which the parent watches until that process is gone.
 * The proxy settings and the proxy record on disk outlive the kill, and they are what the recovery
 * step then works on.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "boot_log/log.hpp"
#include "core/crash_recovery.hpp"
#include "core/runtime.hpp"
#include "platform/process_run.hpp"
#include "platform/proxy_record.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/forked_program.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::process_alive;
using testing::run;
using namespace std::chrono_literals;

std::string gsettings_get(const std::string& schema, const std::string& key) {
  // gsettings prints strings inside single quotes, so the expected values carry them too. A run
  // that fails gives "?", which matches none of them.
  auto run = platform::run_process({"gsettings", {"get", schema, key}, std::nullopt});
  return run && run->success() ? std::string(platform::trim_ascii(run->out)) : "?";
}

// The program is killed while connected through the real GNOME settings
// backend. Its engine dies with it; at the next start the proxy that still
// points at the dead port is cleared.
TEST(CrashRecovery, AKilledConnectedProgramLeavesNoEngineAndTheProxyIsRepaired) {
  testing::IsolatedHome home;
  // Set before the fork, so the child and each gsettings process inherit the same backend and see
  // the same values. The keyfile backend keeps settings in a plain file and needs no session bus.
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  auto forked = testing::fork_program([](const testing::ReportEngine& report) {
    testing::LoopbackHttpServer subscription([](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.body = testing::tiny_subscription();
      return r;
    });
    AsyncRuntime async;
    AppState state;
    state.set_credentials({"t", subscription.base_url() + "/sub?token=x"});
    AppHandle app;
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.subscription = {2s, std::vector<std::string>{}};
    auto runtime =
        std::make_shared<VpnRuntime>(async, state, app, platform::make_system_proxy(), options);
    auto started = asio::co_spawn(async.executor(), runtime->start(), asio::use_future).get();
    // A failed start and a start that yields no engine both report -1, which the parent's check
    // for a positive id turns into a test failure.
    report(started && *started ? *(*started)->pid() : -1);
  });
  const pid_t engine = forked.engine;
  ASSERT_GT(engine, 0) << "the program connected";
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");

  testing::kill_program(forked.program);
  EXPECT_TRUE(testing::wait_until_gone(engine)) << "the engine died with the program";
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'")
      << "still pointing at a dead port";
  // The record must exist before recovery runs, otherwise its absence afterwards would prove
  // nothing.
  ASSERT_TRUE(std::filesystem::exists(platform::proxy_record_path(home.data_dir())));

  ScopedLogCapture logs;
  auto proxy = platform::make_system_proxy();
  recover_after_crash(testing::engine_standin(), *proxy);
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_FALSE(std::filesystem::exists(platform::proxy_record_path(home.data_dir())));
  EXPECT_TRUE(logs.contains("cleared the system proxy left pointing at a dead engine"));

  // A clean second start finds nothing to do.
  ScopedLogCapture quiet;
  recover_after_crash(testing::engine_standin(), *proxy);
  EXPECT_FALSE(quiet.contains("cleared the system proxy"));
}

}  // namespace
}  // namespace norvel
