#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <sstream>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/api.hpp"
#include "core/sidecar.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/forked_program.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::process_alive;
using testing::run;
using namespace std::chrono_literals;
using testing::IsolatedHome;
using testing::ScopedEnv;

// Adds the comparison as 0 or 1 per line, so a line holding the text twice still counts once.
// Counting lets a test tell three attempts from one, which a plain search could not.
std::size_t count_lines_with(const std::filesystem::path& file, std::string_view text) {
  std::istringstream in(testing::read_text(file));
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Everything the engine writes stays below the isolated home. The port picker keeps its default
// unless a test replaces it.
SidecarLaunch launch_in(const IsolatedHome& home) {
  SidecarLaunch launch;
  launch.program = testing::engine_standin();
  launch.work_dir = home.data_dir() / "clash";
  launch.subscription = testing::tiny_subscription();
  launch.readiness_limit = 8000ms;
  return launch;
}

TEST(Sidecar, StartsProbesAndStops) {
  IsolatedHome home;
  AsyncRuntime runtime;
  auto started = run(runtime, start_sidecar(launch_in(home)));
  ASSERT_TRUE(started) << started.error().debug();
  auto sidecar = *started;
  EXPECT_EQ(sidecar->secret().size(), 64u);
  // One process listens on both ports at once, so they have to differ.
  EXPECT_NE(sidecar->mixed_port(), sidecar->ctl_port());
  auto pid = sidecar->pid();
  ASSERT_TRUE(pid);
  // The file holds the decimal pid and a newline: pid 4321 gives "4321\n".
  EXPECT_EQ(testing::read_text(home.data_dir() / "clash/mihomo.pid"), std::to_string(*pid) + "\n");

  // The temporary MihomoApi lives until the end of the full expression, and run() returns before
  // that, so the coroutine does not outlive the object it works on.
  auto configs = run(runtime, MihomoApi(sidecar->ctl_port(), sidecar->secret()).configs());
  ASSERT_TRUE(configs) << configs.error().debug();
  EXPECT_EQ((*configs)["mixed-port"], sidecar->mixed_port());
  auto unauthorized = run(runtime, MihomoApi(sidecar->ctl_port(), "wrong").configs());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), AppError::network("GET /configs → 401 Unauthorized"));

  run(runtime, stop_sidecar(sidecar));
  EXPECT_FALSE(process_alive(*pid));
  // The sidecar forgets its pid once stopped, which is why the process check above uses the copy
  // taken earlier.
  EXPECT_FALSE(sidecar->pid());
  EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "clash/mihomo.pid"));
  run(runtime, stop_sidecar(sidecar));  // a second stop does nothing
}

TEST(Sidecar, FailuresBeforeAnyAttempt) {
  IsolatedHome home;
  AsyncRuntime runtime;
  struct Case {
    std::string subscription;
    AppError expected;
  };
  // The cases step through the shape of the document: the top is not a mapping, the field is
  // absent, the field has the wrong kind, the list has no entries.
  const std::vector<Case> cases = {
      {"- a\n- b\n", AppError::internal("yaml top is not mapping")},
      {"rules: []\n", AppError::internal("missing 'proxies' field")},
      {"proxies: {a: 1}\n", AppError::internal("'proxies' is not a sequence")},
      {"proxies: []\n", AppError::internal("'proxies' is empty")},
  };
  for (const auto& c : cases) {
    auto launch = launch_in(home);
    launch.subscription = c.subscription;
    auto started = run(runtime, start_sidecar(launch));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
  }
  auto launch = launch_in(home);
  // The bracket is left open, so the parser itself fails. Its own wording follows the prefix and
  // is not compared.
  launch.subscription = "proxies: [a\n";
  auto bad_yaml = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(bad_yaml);
  EXPECT_TRUE(bad_yaml.error().message().starts_with("yaml parse: ")) << bad_yaml.error().debug();

  launch = launch_in(home);
  // The subscription is good again here, so the absent program is the only thing left to fail.
  launch.program = home.home() / "missing-engine";
  auto missing = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::core_not_running());
  // Spawn attempts are recorded in this log. Its absence after six failed launches shows that none
  // of them got as far as an attempt.
  EXPECT_FALSE(std::filesystem::exists(home.log_dir() / "diagnostic.log"));
}

TEST(Sidecar, EngineThatExitsAtOnceFailsThreeAttempts) {
  IsolatedHome home;
  ScopedEnv fault("STANDIN_ENGINE_FAIL", "parse");
  AsyncRuntime runtime;
  auto started = run(runtime, start_sidecar(launch_in(home)));
  ASSERT_FALSE(started);
  // After the third attempt the caller gets the plain error, without an attempt number; the
  // numbers appear in the log.
  EXPECT_EQ(started.error(), AppError::internal("mihomo exited before ready: exit status: 1"));
  auto diag = home.log_dir() / "diagnostic.log";
  // Both counts are three: each attempt really spawned a process and each one was recorded as
  // failed.
  EXPECT_EQ(count_lines_with(diag, "mihomo spawn attempt failed"), 3u);
  EXPECT_EQ(count_lines_with(diag, "mihomo spawned pid="), 3u);
  EXPECT_EQ(
      count_lines_with(
          diag,
          "mihomo spawn attempt failed attempt=3 error=Internal(\"mihomo exited before ready"),
      1u);
  // The engine's output went to its log file.
  EXPECT_NE(testing::read_text(home.log_dir() / "mihomo/stdout.log").find("Parse config error"),
            std::string::npos);
}

TEST(Sidecar, EngineThatNeverAnswersTimesOutEachAttempt) {
  IsolatedHome home;
  ScopedEnv fault("STANDIN_ENGINE_FAIL", "no-version");
  AsyncRuntime runtime;
  auto launch = launch_in(home);
  // Three attempts wait about 1.8 seconds in all this way, instead of 24 seconds with the 8000ms
  // from launch_in.
  launch.readiness_limit = 600ms;
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().message().starts_with("mihomo /version not ready after 8000ms attempts="))
      << started.error().debug();
  // The leading tab ties the match to lines whose message begins with this text. The attempt lines
  // quote the same error further on and would otherwise be counted as well.
  EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log",
                             "\tmihomo /version not ready after 8000ms"),
            3u);
  // Together with the total above, this shows that the attempts are numbered 1 to 3 and that no
  // number is logged twice.
  for (const auto& line : {"attempt=1", "attempt=2", "attempt=3"}) {
    EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log",
                               std::string("mihomo spawn attempt failed ") + line),
              1u);
  }
}

// Another program holds the mixed port the first attempt picked: the engine
// starts without its proxy listener, the port check catches it and the
// second attempt, with fresh ports, succeeds.
TEST(Sidecar, PortTakenBetweenPickAndBindIsRetried) {
  IsolatedHome home;
  ScopedLogCapture logs;
  // The port in the address stays 0, so the system picks a free one at bind and getsockname reads
  // it back. The socket must stay open until the start has returned, or the first attempt would
  // find the port free.
  int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length);
  // The port is stored in network byte order. Port 8080 is 0x1F90; read unconverted on a
  // little-endian machine it would be 0x901F, or 36895.
  const std::uint16_t taken = ntohs(address.sin_port);

  int picks = 0;
  auto launch = launch_in(home);
  // The first call makes picks 1 and returns the taken port; from the second call on, real free
  // ports are returned. The captured references stay valid because run() waits for the start to
  // finish.
  launch.port_picker = [&]() -> Result<std::uint16_t> {
    return ++picks == 1 ? Result<std::uint16_t>(taken) : pick_port();
  };
  AsyncRuntime runtime;
  auto started = run(runtime, start_sidecar(launch));
  ::close(squatter);
  // The squatter is closed before this check, so a failed start does not leave its socket open for
  // later tests.
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_NE((*started)->mixed_port(), taken);
  EXPECT_TRUE(logs.contains("mihomo started after port-race retry attempt=2"));
  EXPECT_EQ(
      count_lines_with(home.log_dir() / "diagnostic.log", "mihomo spawn attempt failed attempt=1"),
      1u);
  run(runtime, stop_sidecar(*started));
}

// The engine must never outlive the program, however the program ends.
TEST(Sidecar, EngineDiesWithAKilledProgramAndLeftoversAreStopped) {
  IsolatedHome home;
  // The runtime is created inside the forked program, because threads started before a fork do not
  // exist in the child.
  auto forked = testing::fork_program([&home](const testing::ReportEngine& report) {
    AsyncRuntime runtime;
    auto future =
        asio::co_spawn(runtime.executor(), start_sidecar(launch_in(home)), asio::use_future);
    auto started = future.get();
    // -1 cannot be a pid, so a failed start in the forked program is caught by the check for a
    // positive number below.
    report(started ? *(*started)->pid() : -1);
  });
  const pid_t engine = forked.engine;
  ASSERT_GT(engine, 0);
  ASSERT_TRUE(process_alive(engine));
  testing::kill_program(forked.program);
  // The engine ends shortly after its parent and not in the same instant, so the test waits for it
  // instead of looking once.
  EXPECT_TRUE(testing::wait_until_gone(engine));
  // The pid file of the killed run is still there; the next start clears it.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "clash/mihomo.pid"));

  // A leftover that survived (no parent-death signal) is stopped at start-up,
  // and only when it is our engine for our folder.
  auto spawn_orphan = [&](const std::filesystem::path& dir) {
    auto child = ChildProcess::spawn({testing::engine_standin(),
                                      {"-d", dir.string(), "-f", (dir / "orphan.yaml").string()},
                                      std::nullopt,
                                      std::nullopt,
                                      false});
    EXPECT_TRUE(child);
    return std::move(*child);
  };
  auto work = home.data_dir() / "clash";
  // The orphan gets this file through -f, so it has to be written before the spawn.
  testing::write_text(work / "orphan.yaml", "mixed-port: 0\nexternal-controller: 127.0.0.1:0\n");
  auto orphan = spawn_orphan(work);
  // The stand-in starts through env; wait until node has taken over the process.
  for (int i = 0;
       i < 500 && testing::read_text("/proc/" + std::to_string(orphan.pid()) + "/comm") != "node\n";
       ++i) {
    // Up to 500 rounds of 10ms, about 5 seconds. The comm file ends with a newline, which is why
    // the comparison includes one.
    std::this_thread::sleep_for(10ms);
  }
  // The pid file is written again before each call, so that each check starts with a file naming
  // the live orphan, whatever the previous call did with it.
  testing::write_text(work / "mihomo.pid", std::to_string(orphan.pid()) + "\n");
  stop_leftover_engine(home.home() / "elsewhere", testing::engine_standin());
  EXPECT_TRUE(process_alive(orphan.pid())) << "a pid file of another folder is not ours";
  testing::write_text(work / "mihomo.pid", std::to_string(orphan.pid()) + "\n");
  // Folder and pid now match and only the program differs, so the comparison of programs alone has
  // to protect the process.
  stop_leftover_engine(work, home.home() / "other-program");
  EXPECT_TRUE(process_alive(orphan.pid())) << "another program is left alone";
  testing::write_text(work / "mihomo.pid", std::to_string(orphan.pid()) + "\n");
  // Folder, pid and program all match this time, so the process is stopped and its pid file
  // removed.
  stop_leftover_engine(work, testing::engine_standin());
  EXPECT_FALSE(process_alive(orphan.pid()));
  EXPECT_FALSE(std::filesystem::exists(work / "mihomo.pid"));
}

}  // namespace
}  // namespace norvel
