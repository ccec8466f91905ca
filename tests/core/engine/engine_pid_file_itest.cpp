#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "core/engine/engine_pid_file.hpp"
#include "core/engine/sidecar.hpp"
#include "platform/child_process.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/forked_program.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::process_alive;

// The engine must never outlive the program, however the program ends.
TEST(EnginePidFile, EngineDiesWithAKilledProgramAndLeftoversAreStopped) {
  testing::IsolatedHome home;
  auto forked = testing::fork_program([&home](const testing::ReportEngine& report) {
    AsyncRuntime runtime;
    SidecarLaunch launch;
    launch.program = testing::engine_standin();
    launch.readiness_limit = testing::kStandinReadiness;
    launch.work_dir = home.data_dir() / "clash";
    launch.subscription = testing::tiny_subscription();
    launch.blocking_pool = &runtime.blocking_pool();
    auto future = asio::co_spawn(runtime.executor(), start_sidecar(launch), asio::use_future);
    auto started = future.get();
    report(started ? *(*started)->pid() : -1);
  });
  const pid_t engine = forked.engine;
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(process_alive(engine));
  testing::kill_program(forked.program);
  EXPECT_TRUE(testing::wait_until_gone(engine));
  // The pid file of the killed run is still there; the next start clears it.
  const auto work = home.data_dir() / "clash";
  EXPECT_TRUE(std::filesystem::exists(engine_pid_file(work)));

  // A leftover that survived (no parent-death signal) is stopped at start-up,
  // and only when it is our engine for our folder.
  testing::write_text(work / "orphan.yaml", "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n");
  auto orphan =
      platform::ChildProcess::spawn({testing::engine_standin(),
                                     {"-d", work.string(), "-f", (work / "orphan.yaml").string()},
                                     std::nullopt,
                                     std::nullopt,
                                     false});
  ASSERT_TRUE(orphan) << orphan.error().debug();
  const pid_t orphan_pid = orphan->pid();
  // The stand-in starts through env; wait until node has taken over the process.
  ASSERT_TRUE(eventually([&] {
    return testing::read_text("/proc/" + std::to_string(orphan_pid) + "/comm") == "node\n";
  }));
  struct Case {
    const char* name;
    std::filesystem::path work_dir;
    std::filesystem::path program;
    bool stopped;
  };
  const std::vector<Case> cases = {
      {"a pid file of another folder is not ours", home.home() / "elsewhere",
       testing::engine_standin(), false},
      {"another program is left alone", work, home.home() / "other-program", false},
      {"our engine for our folder is stopped", work, testing::engine_standin(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::write_text(engine_pid_file(c.work_dir), std::to_string(orphan_pid) + "\n");
    stop_leftover_engine(c.work_dir, c.program);
    EXPECT_EQ(process_alive(orphan_pid), !c.stopped);
    EXPECT_FALSE(std::filesystem::exists(engine_pid_file(c.work_dir)));
  }
  auto ended = orphan->try_wait();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->text(), "signal: 9 (SIGKILL)");
}

}  // namespace
}  // namespace norvel
