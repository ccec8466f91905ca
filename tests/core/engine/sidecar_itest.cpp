#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/engine/api.hpp"
#include "core/engine/port_pick.hpp"
#include "core/engine/sidecar.hpp"
#include "platform/process_run.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/forked_program.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::process_alive;
using testing::run;
using testing::zombie_children;
using namespace std::chrono_literals;
using testing::IsolatedHome;
using testing::ScopedEnv;

// Counts matching lines, not occurrences: each find yields 0 or 1, so a line holding the text
// twice still adds one.
std::size_t count_lines_with(const std::vector<std::string>& lines, std::string_view text) {
  std::size_t n = 0;
  for (const auto& line : lines) n += line.find(text) != std::string::npos;
  return n;
}

// Takes a snapshot of the file and splits it at newlines, then uses the overload above. A newline
// at the very end adds no empty line.
std::size_t count_lines_with(const std::filesystem::path& file, std::string_view text) {
  std::istringstream in(testing::read_text(file));
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return count_lines_with(lines, text);
}

// The launch borrows the runtime's blocking pool by pointer, so the runtime has to outlive every
// start made from it. Tests change the returned copy freely; a case that needs a clean launch
// calls this again.
SidecarLaunch launch_in(const IsolatedHome& home, AsyncRuntime& runtime) {
  SidecarLaunch launch;
  launch.program = testing::engine_standin();
  launch.readiness_limit = testing::kStandinReadiness;
  launch.work_dir = home.data_dir() / "clash";
  launch.subscription = testing::tiny_subscription();
  launch.blocking_pool = &runtime.blocking_pool();
  return launch;
}

// The pid of the last engine the diagnostic log says was spawned, or -1.
pid_t last_spawned_pid(const IsolatedHome& home) {
  const auto text = testing::read_text(home.log_dir() / "diagnostic.log");
  const std::string marker = "mihomo spawned pid=";
  auto at = text.rfind(marker);
  // The search runs from the end, so after several attempts this is the newest engine. stoi stops
  // at the first non-digit, so whatever follows the pid in the log does not matter.
  return at == std::string::npos ? -1 : std::stoi(text.substr(at + marker.size()));
}

// Polls instead of looking once, for the cases where an engine is reaped in the background and no
// caller awaits it.
bool no_zombies() {
  return eventually([] { return zombie_children().empty(); });
}

TEST(Sidecar, StartsProbesAndStops) {
  // Locals are destroyed in reverse order, so the runtime is torn down while the log capture and
  // the home directory still exist.
  IsolatedHome home;
  ScopedLogCapture logs;
  AsyncRuntime runtime;
  auto started = run(runtime, start_sidecar(launch_in(home, runtime)));
  ASSERT_TRUE(started) << started.error().debug();
  auto sidecar = *started;
  EXPECT_EQ(sidecar->secret().size(), 64u);
  EXPECT_NE(sidecar->mixed_port(), sidecar->ctl_port());
  auto pid = sidecar->pid();
  ASSERT_TRUE(pid);
  // The pid file is the decimal pid and one newline, compared whole, so any other content fails.
  EXPECT_EQ(testing::read_text(home.data_dir() / "clash/mihomo.pid"), std::to_string(*pid) + "\n");
  // The profile holds node passwords and the controller secret.
  namespace fs = std::filesystem;
  // Masked to all permission bits and compared for equality: 0600 passes, while 0644 fails because
  // group and others could read the file.
  EXPECT_EQ(fs::status(home.data_dir() / "clash/config.yaml").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  auto configs = run(runtime, MihomoApi(sidecar->ctl_port(), sidecar->secret()).configs());
  ASSERT_TRUE(configs) << configs.error().debug();
  EXPECT_EQ((*configs)["mixed-port"], sidecar->mixed_port());
  // The same port with another secret has to be refused, which shows that the engine was really
  // given the secret and enforces it.
  auto unauthorized = run(runtime, MihomoApi(sidecar->ctl_port(), "wrong").configs());
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error(), AppError::network("GET /configs → 401 Unauthorized"));

  run(runtime, stop_sidecar(sidecar));
  EXPECT_TRUE(logs.contains("mihomo sidecar stopped status=\"exit status: 0\""))
      << "asked to stop, the engine shut down cleanly";
  EXPECT_NE(testing::read_text(home.log_dir() / "mihomo/stdout.log").find("Mihomo shutting down"),
            std::string::npos);
  EXPECT_FALSE(process_alive(*pid));
  // Looked at once, without polling: when stop_sidecar returns, the child must already have been
  // reaped.
  EXPECT_TRUE(zombie_children().empty());
  // The handle outlives its engine and reports no pid after the stop, which is why the checks
  // above use the copy taken earlier.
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
  // Each text is valid YAML and fails a later check than the one before: a list at the top, no
  // 'proxies' key, a mapping where a sequence belongs, then a sequence with nothing in it.
  const std::vector<Case> cases = {
      {"- a\n- b\n", AppError::internal("yaml top is not mapping")},
      {"rules: []\n", AppError::internal("missing 'proxies' field")},
      {"proxies: {a: 1}\n", AppError::internal("'proxies' is not a sequence")},
      {"proxies: []\n", AppError::internal("'proxies' is empty")},
  };
  for (const auto& c : cases) {
    auto launch = launch_in(home, runtime);
    launch.subscription = c.subscription;
    auto started = run(runtime, start_sidecar(launch));
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.expected);
  }
  auto launch = launch_in(home, runtime);
  // The bracket is never closed, so parsing itself fails. Only the prefix of the message is
  // compared, because the rest describes the parser's own complaint.
  launch.subscription = "proxies: [a\n";
  auto bad_yaml = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(bad_yaml);
  EXPECT_TRUE(bad_yaml.error().message().starts_with("yaml parse: ")) << bad_yaml.error().debug();

  launch = launch_in(home, runtime);
  // The subscription is good again here, so the path to the program is the only thing wrong.
  launch.program = home.home() / "missing-engine";
  auto missing = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::core_not_running());
  // Six starts have failed by now, four from the table and two after it, and none may have created
  // the diagnostic log: they end before an attempt is recorded.
  EXPECT_FALSE(std::filesystem::exists(home.log_dir() / "diagnostic.log"));
}

// Another attempt cannot make a refused profile load: one attempt, and the
// user reads the engine's own reason.
TEST(Sidecar, AProfileTheEngineRefusesIsNotRetriedAndTheEnginesReasonIsShown) {
  IsolatedHome home;
  // The engine inherits the test's environment, so the variable must be set before the start and
  // stay set while it runs.
  ScopedEnv fault("STANDIN_ENGINE_FAIL", "parse");
  AsyncRuntime runtime;
  auto started = run(runtime, start_sidecar(launch_in(home, runtime)));
  ASSERT_FALSE(started);
  // Compared in full: a fixed lead-in followed by the engine's own words, which name the injected
  // fault and so prove that the reason came from the engine.
  EXPECT_EQ(started.error(),
            AppError::internal("代理核心无法载入此订阅的配置：Parse config error: yaml: line 1: "
                               "stand-in parse failure (STANDIN_ENGINE_FAIL=parse)"));
  auto diag = home.log_dir() / "diagnostic.log";
  EXPECT_EQ(count_lines_with(diag, "mihomo spawned pid="), 1u);
  EXPECT_EQ(count_lines_with(diag, "mihomo refused its profile: Parse config error"), 1u);
  EXPECT_TRUE(zombie_children().empty());
}

// With no answer to the version probe every attempt runs out its limit, so this covers the whole
// retry loop: three spawns, three timeouts, three engines to clean up.
TEST(Sidecar, EngineThatNeverAnswersTimesOutEachAttemptAndIsReaped) {
  IsolatedHome home;
  ScopedEnv fault("STANDIN_ENGINE_FAIL", "no-version");
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  // Three attempts at 600 ms wait about 1.8 s in total. The expected texts below still say 8000ms,
  // so that figure does not follow this setting.
  launch.readiness_limit = 600ms;
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(started);
  EXPECT_TRUE(
      started.error().message().starts_with("mihomo /version not ready after 8000ms attempts="))
      << started.error().debug();
  // The leading tab limits the match to lines where the message directly follows a tab, leaving
  // out lines that quote it later in their text. One such line per attempt makes three.
  EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log",
                             "\tmihomo /version not ready after 8000ms"),
            3u);
  for (const auto& line : {"attempt=1", "attempt=2", "attempt=3"}) {
    EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log",
                               std::string("mihomo spawn attempt failed ") + line),
              1u);
  }
  // This looks at the last engine only; the zombie check after it covers children left by the
  // earlier attempts too.
  EXPECT_FALSE(process_alive(last_spawned_pid(home)));
  EXPECT_TRUE(no_zombies());
}

// Takes the launch by value so that it lives in the coroutine frame; the caller passes a temporary
// that is gone before the start finishes. The result is dropped because nobody is left to read it.
asio::awaitable<void> start_and_forget(SidecarLaunch launch) {
  auto started = co_await start_sidecar(std::move(launch));
  (void)started;
}

// As when the connect limit abandons a start: the engine spawned so far is
// killed and reaped with nobody waiting for it.
TEST(Sidecar, AnAbandonedStartLeavesNoEngineAndNoZombie) {
  IsolatedHome home;
  ScopedEnv fault("STANDIN_ENGINE_FAIL", "no-version");
  AsyncRuntime runtime;
  auto task = spawn_task(runtime.executor(), start_and_forget(launch_in(home, runtime)));
  pid_t engine = -1;
  // The lambda stores the pid as it polls; it stays -1 until the log names an engine. Aborting
  // before that could cancel the start with no process to clean up, and the test would prove
  // nothing.
  ASSERT_TRUE(eventually([&] { return (engine = last_spawned_pid(home)) > 0; }));
  task.abort();
  EXPECT_TRUE(testing::wait_until_gone(engine));
  EXPECT_TRUE(no_zombies());
  // Also polled, since the file is removed by the background cleanup and not by abort itself.
  EXPECT_TRUE(
      eventually([&] { return !std::filesystem::exists(home.data_dir() / "clash/mihomo.pid"); }));
}

// Every way an engine can end leaves it reaped; one that died before the
// stop is reported as stopped with the status its owner saw first.
TEST(Sidecar, KillAndRestartCyclesLeaveNoZombie) {
  IsolatedHome home;
  ScopedLogCapture logs;
  AsyncRuntime runtime;
  enum class End { Stopped, Dropped, DiedFirst };
  // Three rounds of three endings start nine engines one after another in the same home, so
  // leftovers of one ending would meet the next start.
  for (int round = 0; round < 3; ++round) {
    for (End end : {End::Stopped, End::Dropped, End::DiedFirst}) {
      auto started = run(runtime, start_sidecar(launch_in(home, runtime)));
      ASSERT_TRUE(started) << started.error().debug();
      // Moved, not copied: a reference left in started would keep the engine alive when the
      // Dropped case resets this one.
      SidecarPtr engine = std::move(*started);
      // Saved now because the handle may be empty or the engine stopped by the time the pid is
      // checked.
      const pid_t pid = *engine->pid();
      if (end == End::Stopped) run(runtime, stop_sidecar(engine));
      if (end == End::Dropped) engine.reset();
      if (end == End::DiedFirst) {
        ::kill(pid, SIGKILL);
        // Both levels have to be set: the outer one alone does not yet mean that an exit was seen.
        // Waiting here ensures that the stop below meets an engine already known to be dead.
        ASSERT_TRUE(eventually([&] {
          auto status = engine->exit_status();
          return status && *status;
        }));
        auto again = engine->exit_status();
        ASSERT_TRUE(again && *again) << "the status is kept, not lost to a second look";
        EXPECT_EQ((*again)->text(), "signal: 9 (SIGKILL)");
        run(runtime, stop_sidecar(engine));
      }
      EXPECT_TRUE(testing::wait_until_gone(pid))
          << static_cast<int>(end) << " "
          << testing::read_text("/proc/" + std::to_string(pid) + "/stat");
    }
  }
  EXPECT_TRUE(no_zombies());
  // Three rounds with one clean stop each give three lines. If dropping a handle logged the same
  // line, this count or the next would be higher.
  EXPECT_EQ(count_lines_with(logs.lines(), "mihomo sidecar stopped status=\"exit status: 0\""),
            3u);
  EXPECT_EQ(count_lines_with(logs.lines(), "mihomo sidecar stopped status=\"signal: 9 (SIGKILL)\""),
            3u);
  EXPECT_FALSE(logs.contains("mihomo wait failed after kill"));
}

// Another program holds the mixed port the first attempt picked: the engine
// starts without its proxy listener, the port check catches it and the
// second attempt, with fresh ports, succeeds.
TEST(Sidecar, PortTakenBetweenPickAndBindIsRetried) {
  IsolatedHome home;
  ScopedLogCapture logs;
  int squatter = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind lets the kernel choose a free one, and getsockname below reads back
  // which it was.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(squatter, 8), 0);
  socklen_t length = sizeof address;
  ::getsockname(squatter, reinterpret_cast<sockaddr*>(&address), &length);
  const std::uint16_t taken = ntohs(address.sin_port);

  std::atomic<int> picks = 0;  // the picker runs on the blocking pool
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  launch.port_picker = [&]() -> Result<std::uint16_t> {
    // Call 1 returns the held port and every later call a real pick, so only the first attempt can
    // collide. The counter goes up before the comparison, hence 1 and not 0.
    return ++picks == 1 ? Result<std::uint16_t>(taken) : pick_port();
  };
  auto started = run(runtime, start_sidecar(launch));
  ::close(squatter);
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_NE((*started)->mixed_port(), taken);
  EXPECT_TRUE(logs.contains("mihomo started after port-race retry attempt=2"));
  EXPECT_EQ(
      count_lines_with(home.log_dir() / "diagnostic.log", "mihomo spawn attempt failed attempt=1"),
      1u);
  run(runtime, stop_sidecar(*started));
}

// A subscription shaped like a stock panel's: geo rules and a DNS fallback
// (whose default filter needs the country database).
std::string geo_subscription() {
  // The first added line is an indented list item, so it continues the rules list at the end of
  // the tiny subscription; that text has to keep ending there. The dns line then opens a new
  // top-level key.
  return testing::tiny_subscription() +
         "  - GEOIP,CN,DIRECT\n"
         "dns: {enable: true, nameserver: [127.0.0.1], fallback: ['tls://127.0.0.1:853']}\n";
}

// Placeholder databases in the stand-in's format, as a folder of files.
std::filesystem::path make_geo_files(const std::filesystem::path& dir) {
  platform::ProcessRequest request;
  request.program = "node";
  request.args = {(testing::engine_standin().parent_path() / "make-geo.js").string(), dir.string()};
  auto made = platform::run_process(request);
  EXPECT_TRUE(made && made->success());
  return dir;
}

TEST(Sidecar, ShippedGeoDataLetsAGeoProfileStartWithNoNetwork) {
  IsolatedHome home;
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  launch.subscription = geo_subscription();
  launch.geo_dir = make_geo_files(home.home() / "resources/geo");
  launch.geo_mirror = "http://127.0.0.1:9";  // nothing answers there
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_TRUE(started) << started.error().debug();
  // The engine reads its databases from the work directory, so the shipped file must have been put
  // there.
  EXPECT_TRUE(std::filesystem::exists(home.data_dir() / "clash/geoip.metadb"));
  run(runtime, stop_sidecar(*started));
}

// Same profile and dead mirror as the test above, but geo_dir is left unset, so the missing folder
// alone accounts for the different outcome.
TEST(Sidecar, WithoutGeoDataAndWithoutAMirrorTheStartFailsOnceNamingTheFile) {
  IsolatedHome home;
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  launch.subscription = geo_subscription();
  launch.geo_mirror = "http://127.0.0.1:9";
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().message().starts_with("代理核心缺少地理数据 geoip.metadb"))
      << started.error().debug();
  EXPECT_NE(started.error().message().find("http://127.0.0.1:9/…"), std::string::npos);
  // One spawn only: a missing database is not retried, unlike an engine that does not answer.
  EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log", "mihomo spawned pid="), 1u);
}

// The engine fetches geo data before its controller exists; a mirror that
// takes longer than the usual readiness limit is waited for.
TEST(Sidecar, ASlowGeoDownloadExtendsTheWait) {
  IsolatedHome home;
  auto files = make_geo_files(home.home() / "served");
  testing::LoopbackHttpServer mirror([&](const testing::HttpRequest& request) {
    // Each file takes 4 s, twice the 2 s readiness limit set below, so the start can succeed only
    // if the wait is extended.
    std::this_thread::sleep_for(4s);
    // Keeps what follows the last slash, so a target such as /any/path/geoip.metadb is served from
    // the file geoip.metadb.
    auto name = request.target.substr(request.target.rfind('/') + 1);
    return testing::HttpResponse{200, "OK", {}, testing::read_text(files / name)};
  });
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  launch.subscription = geo_subscription();
  launch.geo_mirror = mirror.base_url();
  launch.readiness_limit = 2s;
  launch.download_limit = 60s;
  std::atomic<int> extended = 0;
  // Tells the caller how much longer the start may take, so an outer time limit can move too. With
  // a 60 s download limit the extension has to be at least 40 s.
  launch.extend_deadline = [&](std::chrono::milliseconds more) {
    EXPECT_GE(more, 40s);
    ++extended;
  };
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_TRUE(started) << started.error().debug();
  EXPECT_EQ(extended, 1);
  EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log", "readiness wait extended"), 1u);
  // The first engine was waited for, not killed and started again.
  EXPECT_EQ(count_lines_with(home.log_dir() / "diagnostic.log", "mihomo spawned pid="), 1u);
  run(runtime, stop_sidecar(*started));
}

// The controller answers before the listeners bind, and the engine closes
// every proxied connection until its HTTP providers have loaded: a start
// ends only once the port serves and the providers are in.
TEST(Sidecar, AStartEndsWhenThePortServesAndProvidersHaveLoaded) {
  IsolatedHome home;
  // Holds back the listeners by 1.5 s, and the provider below takes 1.5 s to reply, so a start
  // that trusted the controller's first answer would return too early.
  ScopedEnv gap("STANDIN_ENGINE_LISTEN_DELAY_MS", "1500");
  testing::LoopbackHttpServer provider([](const testing::HttpRequest&) {
    std::this_thread::sleep_for(1500ms);
    return testing::HttpResponse{
        200, "OK", {}, "proxies:\n  - {name: P, type: socks5, server: 127.0.0.1, port: 9}\n"};
  });
  AsyncRuntime runtime;
  auto launch = launch_in(home, runtime);
  launch.subscription = testing::tiny_subscription() + "proxy-providers:\n  remote: {type: http, url: '" +
                        provider.base_url() + "/p.yaml', interval: 3600}\n";
  auto started = run(runtime, start_sidecar(launch));
  ASSERT_TRUE(started) << started.error().debug();
  auto providers =
      run(runtime, MihomoApi((*started)->ctl_port(), (*started)->secret()).providers("proxies"));
  ASSERT_TRUE(providers);
  auto updated = (*providers)["providers"]["remote"].value("updatedAt", "");
  // A date in year 1 is Go's zero time, which the engine reports for a provider that has never
  // been loaded.
  EXPECT_FALSE(updated.starts_with("0001")) << updated;
  run(runtime, stop_sidecar(*started));
}

}  // namespace
}  // namespace norvel
