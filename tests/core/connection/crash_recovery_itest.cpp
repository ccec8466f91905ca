#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <random>
#include <thread>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "boot_log/log.hpp"
#include "core/connection/crash_recovery.hpp"
#include "core/connection/runtime.hpp"
#include "platform/gnome_settings_home.hpp"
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

using testing::GnomeSettingsHome;

// Runs `body` in a copy of this process and waits for it to end.
void in_child(const std::function<void()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The start-up repair of a program started anew.
void next_start() {
  auto proxy = platform::make_system_proxy();
  recover_after_crash(testing::engine_standin(), *proxy);
}

// The program is killed while connected through the real GNOME settings
// backend. Its engine dies with it; at the next start the proxy that still
// points at the dead port is cleared.
TEST(CrashRecovery, AKilledConnectedProgramLeavesNoEngineAndTheProxyIsRepaired) {
  GnomeSettingsHome settings;
  const auto& home = settings.home();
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
    options.readiness_limit = testing::kStandinReadiness;
    // A loaded machine may be slow; the download's own limit is not under test here.
    options.subscription = {limits::kSubscriptionDownload, std::vector<std::string>{}};
    auto runtime =
        std::make_shared<VpnRuntime>(async, state, app, platform::make_system_proxy(), options);
    auto started = asio::co_spawn(async.executor(), runtime->start(), asio::use_future).get();
    report(started && *started ? *(*started)->pid() : -1);
  });
  const pid_t engine = forked.engine;
  // A program that could not connect waits forever; it must not outlive the test.
  if (engine <= 0) testing::kill_program(forked.program);
  ASSERT_GT(engine, 0) << "the program connected";
  EXPECT_EQ(GnomeSettingsHome::get("org.gnome.system.proxy", "mode"), "'manual'");

  testing::kill_program(forked.program);
  EXPECT_TRUE(testing::wait_until_gone(engine)) << "the engine died with the program";
  EXPECT_EQ(GnomeSettingsHome::get("org.gnome.system.proxy", "mode"), "'manual'")
      << "still pointing at a dead port";
  ASSERT_TRUE(std::filesystem::exists(platform::proxy_record_path(home.data_dir())));

  ScopedLogCapture logs;
  next_start();
  EXPECT_EQ(GnomeSettingsHome::get("org.gnome.system.proxy", "mode"), "'none'");
  EXPECT_EQ(GnomeSettingsHome::get("org.gnome.system.proxy.http", "host"), "''");
  EXPECT_FALSE(std::filesystem::exists(platform::proxy_record_path(home.data_dir())));
  EXPECT_TRUE(logs.contains("cleared the system proxy left pointing at a dead engine"));

  // A clean second start finds nothing to do.
  ScopedLogCapture quiet;
  next_start();
  EXPECT_FALSE(quiet.contains("cleared the system proxy"));
}

// A run killed at any moment while it writes the proxy settings leaves the
// next start nothing it cannot repair: no protocol keeps pointing at the
// dead port, whatever the mode says, and the record goes.
TEST(CrashRecovery, AKillWhileTheProxyIsWrittenLeavesNothingPointingAtTheDeadPort) {
  GnomeSettingsHome settings;
  const auto record = platform::proxy_record_path(settings.home().data_dir());
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // One set and one clear take a few milliseconds: kills land all over both.
  std::uniform_int_distribution<int> moment_us(0, 30'000);

  for (int kill = 1; kill <= 20; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    auto writer = testing::fork_program([](const testing::ReportEngine& report) {
      auto proxy = platform::make_system_proxy();
      std::thread([proxy] {
        while (true) {
          (void)proxy->set("127.0.0.1", 7890);
          (void)proxy->clear();
        }
      }).detach();
      report(::getpid());
    });
    if (writer.engine <= 0) testing::kill_program(writer.program);
    ASSERT_GT(writer.engine, 0) << "the writer started";
    std::this_thread::sleep_for(std::chrono::microseconds(moment_us(random)));
    testing::kill_program(writer.program);

    // This process stays clear of GIO, so every copy of it starts clean.
    in_child(next_start);
    ASSERT_EQ(GnomeSettingsHome::proxy_keys(), testing::kProxyCleared);
    ASSERT_FALSE(std::filesystem::exists(record));
  }
}

}  // namespace
}  // namespace norvel
