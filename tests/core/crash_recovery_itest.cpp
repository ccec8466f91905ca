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
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::process_alive;
using testing::run;
using namespace std::chrono_literals;

std::string gsettings_get(const std::string& schema, const std::string& key) {
  auto run = platform::run_process({"gsettings", {"get", schema, key}, std::nullopt});
  return run && run->success() ? std::string(platform::trim_ascii(run->out)) : "?";
}

// The program is killed while connected through the real GNOME settings
// backend. Its engine dies with it; at the next start the proxy that still
// points at the dead port is cleared.
TEST(CrashRecovery, AKilledConnectedProgramLeavesNoEngineAndTheProxyIsRepaired) {
  testing::IsolatedHome home;
  testing::ScopedEnv backend("GSETTINGS_BACKEND", "keyfile");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  int report[2];
  ASSERT_EQ(::pipe(report), 0);

  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    testing::LoopbackHttpServer subscription([](const testing::HttpRequest&) {
      testing::HttpResponse r;
      r.body = testing::tiny_subscription();
      return r;
    });
    Runtime async;
    AppState state;
    state.set_credentials({"t", subscription.base_url() + "/sub?token=x"});
    AppHandle app;
    VpnRuntimeOptions options;
    options.program = testing::engine_standin();
    options.subscription = {2s, std::vector<std::string>{}};
    auto runtime =
        std::make_shared<VpnRuntime>(async, state, app, platform::make_system_proxy(), options);
    auto started = asio::co_spawn(async.executor(), runtime->start(), asio::use_future).get();
    pid_t engine = started && *started ? *(*started)->pid() : -1;
    [[maybe_unused]] auto n = ::write(report[1], &engine, sizeof engine);
    ::pause();
    ::_exit(0);
  }
  ::close(report[1]);
  pid_t engine = -1;
  ASSERT_EQ(::read(report[0], &engine, sizeof engine), static_cast<ssize_t>(sizeof engine));
  ::close(report[0]);
  ASSERT_GT(engine, 0) << "the program connected";
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'");

  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  for (int i = 0; i < 500 && process_alive(engine); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(process_alive(engine)) << "the engine died with the program";
  EXPECT_EQ(gsettings_get("org.gnome.system.proxy", "mode"), "'manual'")
      << "still pointing at a dead port";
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
