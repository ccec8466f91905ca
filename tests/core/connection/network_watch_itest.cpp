/*
 * Checks the online probe, the decision to reconnect, the watch loop that joins the two, and the
 * clock the loop uses by default. The probe runs against loopback servers and a stalled resolver.
 * The loop is started as a task with its probe, start function and, in one test, its clock
 * replaced through NetworkWatchOptions; the test waits for a number of passes or a flag, aborts
 * the task and looks at events, logs and counters. State shared with the coroutines sits behind
 * shared pointers and is atomic or guarded by a mutex. The clock is tested in forked processes,
 * because a time namespace must not touch the test program itself.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <future>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <ctime>
#include <deque>
#include <mutex>
#include <string_view>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/connection/network_watch.hpp"
#include "support/async_run.hpp"
#include "support/fake_hosts.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Puts the connection state straight into the snapshot, so a test can begin in CoreCrashed or
// ConnectFailed without running a connection.
std::shared_ptr<AppState> state_in(ConnectionState connection) {
  auto state = std::make_shared<AppState>();
  state->store_snapshot({connection, {}, {}});
  return state;
}

TEST(ProbeOnline, FirstReachableTargetWins) {
  testing::LoopbackHttpServer up(
      [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  // The port of a server that is destroyed at the end of the block: nothing listens there any
  // more, so a connection to it is refused at once instead of timing out.
  std::string closed;
  {
    testing::LoopbackHttpServer gone(
        [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
    closed = "127.0.0.1:" + std::to_string(gone.port());
  }
  const std::string open = "127.0.0.1:" + std::to_string(up.port());
  AsyncRuntime runtime;
  // The resolver stalls (DNS half up after a network change): named targets
  // still give up at their limit, and an address behind them is reached.
  std::promise<void> release;
  // Shared, because the lambda keeps a copy and several lookups may wait on it at the same time; a
  // plain future can be moved but not copied.
  auto released = release.get_future().share();
  ProbeLookups stalled{runtime.lookup_pool(), [released](const std::string&) {
                         released.wait();
                         return Addresses{};
                       }};
  auto probe = [&](std::vector<std::string> targets) {
    return testing::run(runtime, probe_online(std::move(targets), 300ms, stalled));
  };
  EXPECT_TRUE(probe({open}));
  EXPECT_TRUE(probe({closed, open}));
  EXPECT_FALSE(probe({closed}));
  // A target without a port and one with port 0 count as unreachable; they do not raise an error
  // or stop the probe.
  EXPECT_FALSE(probe({closed, "not-a-target", "host:0"}));
  const auto began = std::chrono::steady_clock::now();
  // Three names at 300 ms each take about 0.9 s even one after another, so the 5 s bound leaves
  // room for a slow machine and still catches a lookup that waits for the resolver.
  EXPECT_TRUE(probe({"one.norvel.test:443", "two.norvel.test:443", "three.norvel.test:443", open}));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s) << "each lookup held to its own limit";
  // Comes before the shutdown: lookups may still sit in released.wait() on pool threads, and those
  // threads cannot finish until the promise is set.
  release.set_value();
  runtime.shutdown();
}

TEST(AutoReconnect, OnlyWhenAllowedAndTheUserHadNotDisconnected) {
  struct Case {
    ReconnectReason reason;
    bool on_network_change;
    bool on_wake;
    ConnectionState state;
    bool starts;
  };
  // Each reason obeys its own setting: NetworkUp with true/false starts and with false/true does
  // not, and WakeFromSleep is the mirror image. With both settings on, the state decides:
  // Disconnected, NotLoggedIn and Connecting start nothing.
  const std::vector<Case> cases = {
      {ReconnectReason::NetworkUp, true, false, ConnectionState::ConnectFailed, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::CoreCrashed, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Connected, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Disconnecting, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Disconnected, false},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::NotLoggedIn, false},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Connecting, false},
      {ReconnectReason::NetworkUp, false, true, ConnectionState::ConnectFailed, false},
      {ReconnectReason::WakeFromSleep, true, false, ConnectionState::CoreCrashed, false},
      {ReconnectReason::WakeFromSleep, false, true, ConnectionState::CoreCrashed, true},
  };
  AsyncRuntime runtime;
  for (const auto& c : cases) {
    auto state = state_in(c.state);
    // The second function stands in for the save and reports success, so the settings change
    // without a file being written.
    ASSERT_TRUE(state->update_settings(
        [&](AppSettings& s) {
          s.auto_reconnect_on_network_change = c.on_network_change;
          s.auto_reconnect_on_wake = c.on_wake;
        },
        [](const AppSettings&) -> Status { return {}; }));
    auto starts = std::make_shared<std::atomic<int>>(0);
    StartConnection start = [starts]() -> asio::awaitable<Status> {
      ++*starts;
      // Fails on purpose. A result with a value then means that no start was tried, and an error
      // means that the error of the start was passed on.
      co_return fail(AppError::network("offline"));
    };
    auto result = testing::run(runtime, auto_reconnect(state, start, c.reason));
    EXPECT_EQ(starts->load(), c.starts ? 1 : 0) << state_name(c.state);
    EXPECT_EQ(result.has_value(), !c.starts) << "a failed start is returned";
  }
}

// A scripted network and clock: each pass takes the next probe result and
// the next pause length.
struct Script {
  // Guards the queues, the time and reading_end; passes is atomic so that the test can poll it
  // without the lock.
  std::mutex mutex;
  // Once this is empty the probe answers offline, so passes beyond the script bring no further
  // change.
  std::deque<bool> online;
  std::deque<std::chrono::milliseconds> pauses;
  SuspendAwareClock::time_point now = SuspendAwareClock::time_point{} + 1h;
  // Tells the two clock readings of a pass apart: false before the pause, true after it. It flips
  // at each reading, so an extra reading anywhere in the loop would shift the script.
  bool reading_end = false;
  std::atomic<int> passes{0};
};

// The expected events follow from the script: online at pass 1, offline at 3, online at 4, offline
// at 7. Passes 2, 5 and 6 repeat the previous answer and announce nothing.
TEST(NetworkWatch, AnnouncesChangesAndReconnectsAfterNetworkUpAndWake) {
  ScopedLogCapture logs;
  auto script = std::make_shared<Script>();
  // pass: 1 online (the baseline), 2 online, 3 offline, 4 online, 5 online after exactly 60 s,
  //       6 online after a 61 s sleep, 7 offline after a sleep
  script->online = {true, true, false, true, true, true, false};
  script->pauses = {30s, 30s, 30s, 30s, 60s, 61s, 90s};

  auto broadcaster = std::make_shared<testing::RecordingBroadcaster>();
  auto app = std::make_shared<AppHandle>(broadcaster, nullptr);
  struct Reconnects {
    std::mutex mutex;
    std::vector<std::string> log_lines;
  };
  auto reconnects = std::make_shared<Reconnects>();

  NetworkWatchOptions options;
  // Real waiting per pass, kept short. The length of a pause is judged by the scripted clock, so a
  // 61 s sleep costs the test a few milliseconds.
  options.period = 5ms;
  // The clock is read twice a pass: before and after the pause.
  options.clock = [script] {
    std::lock_guard lock(script->mutex);
    // Time moves just on the second reading of a pass, so the difference between the two readings
    // is exactly the scripted pause. When the script runs out the clock stands still.
    if (script->reading_end && !script->pauses.empty()) {
      script->now += script->pauses.front();
      script->pauses.pop_front();
    }
    script->reading_end = !script->reading_end;
    return script->now;
  };
  options.probe = [script]() -> asio::awaitable<bool> {
    // There is no co_await below, so the coroutine cannot be suspended while it holds the lock.
    std::lock_guard lock(script->mutex);
    ++script->passes;
    if (script->online.empty()) co_return false;
    bool next = script->online.front();
    script->online.pop_front();
    co_return next;
  };
  // Each reconnect notes the line logged just before it, which names its reason.
  StartConnection start = [reconnects, &logs]() -> asio::awaitable<Status> {
    std::lock_guard lock(reconnects->mutex);
    reconnects->log_lines.push_back(logs.lines().back());
    co_return Status{};
  };

  // Declared after logs, which the start function holds by reference, so the runtime is destroyed
  // first.
  AsyncRuntime runtime;
  auto task = spawn_task(runtime.executor(), network_watch(state_in(ConnectionState::ConnectFailed),
                                                           app, start, options));
  // The count goes up as a probe begins. Seeing the eighth means that the seventh and last
  // scripted pass has been dealt with, including its events and log lines.
  ASSERT_TRUE(testing::eventually([&] { return script->passes >= 8; }));
  task.abort();

  std::vector<std::string> changes;
  for (const auto& [event, body] : broadcaster->events()) {
    if (event == "network-changed") changes.push_back(body);
  }
  EXPECT_EQ(changes,
            (std::vector<std::string>{
                R"({"online":true,"kind":"other"})", R"({"online":false,"kind":"offline"})",
                R"({"online":true,"kind":"other"})", R"({"online":false,"kind":"offline"})"}));
  std::lock_guard lock(reconnects->mutex);
  const auto& reasons = reconnects->log_lines;
  ASSERT_EQ(reasons.size(), 2u) << "network up once (the first check is the baseline), one real wake";
  EXPECT_NE(reasons[0].find("reason=NetworkUp"), std::string::npos);
  EXPECT_NE(reasons[1].find("reason=WakeFromSleep"), std::string::npos);
  EXPECT_TRUE(logs.contains("wake-from-sleep detected elapsed_ms=61000"));
  EXPECT_FALSE(logs.contains("elapsed_ms=60000")) << "exactly 60 s is not a wake";
  EXPECT_FALSE(logs.contains("elapsed_ms=90000")) << "a wake while offline is not announced";
  EXPECT_TRUE(logs.contains("network went offline; not reconnecting"));
}

TEST(NetworkWatch, ADisconnectedUserIsNeverReconnected) {
  ScopedLogCapture logs;
  auto starts = std::make_shared<std::atomic<int>>(0);
  auto passes = std::make_shared<std::atomic<int>>(0);
  NetworkWatchOptions options;
  options.period = 2ms;
  // Odd passes are offline and even ones online: after an offline baseline, the network comes up
  // at passes 2, 4, 6 and so on, each a fresh chance to reconnect wrongly.
  options.probe = [passes]() -> asio::awaitable<bool> { co_return ++*passes % 2 == 0; };
  StartConnection start = [starts]() -> asio::awaitable<Status> {
    ++*starts;
    co_return Status{};
  };
  AsyncRuntime runtime;
  auto task =
      spawn_task(runtime.executor(), network_watch(state_in(ConnectionState::Disconnected),
                                                   std::make_shared<AppHandle>(), start, options));
  ASSERT_TRUE(testing::eventually([&] { return *passes >= 10; }));
  task.abort();
  EXPECT_EQ(starts->load(), 0);
  // allowed=true shows that the settings would have let the reconnect through; the disconnected
  // state is what stopped it.
  EXPECT_TRUE(
      logs.contains("auto-reconnect skipped reason=NetworkUp allowed=true was_connected=false"));
}

// The watch keeps what it uses alive on its own, and aborting its task ends
// the reconnect it is waiting on instead of leaving it running unowned.
TEST(NetworkWatch, EndsWithItsTaskTogetherWithTheReconnectItWaitsOn) {
  auto state = state_in(ConnectionState::CoreCrashed);
  auto app = std::make_shared<AppHandle>();
  // Weak pointers watch the lifetimes without prolonging them.
  const std::weak_ptr<AppState> state_alive = state;
  const std::weak_ptr<AppHandle> app_alive = app;
  auto reconnect_waiting = std::make_shared<std::atomic<bool>>(false);
  NetworkWatchOptions options;
  options.period = 1ms;
  // Offline first (the baseline), then the network comes up.
  auto checks = std::make_shared<std::atomic<int>>(0);
  options.probe = [checks]() -> asio::awaitable<bool> { co_return ++*checks > 1; };
  StartConnection start = [reconnect_waiting]() -> asio::awaitable<Status> {
    // The timer lives in the frame of this coroutine. Its hour is far longer than the test waits,
    // so the reconnect can end in time only by being aborted.
    asio::steady_timer never(co_await asio::this_coro::executor, 1h);
    *reconnect_waiting = true;
    co_await never.async_wait(asio::use_awaitable);
    co_return Status{};
  };

  AsyncRuntime runtime;
  auto task = spawn_task(runtime.executor(), network_watch(state, app, start, options));
  // From here on the test owns neither object, so whatever keeps them alive belongs to the watch.
  state.reset();
  app.reset();
  // The flag is set just before the wait on the timer, so the abort lands while the watch is
  // inside a reconnect and not between passes.
  ASSERT_TRUE(testing::eventually([&] { return reconnect_waiting->load(); }));
  EXPECT_FALSE(state_alive.expired()) << "the watch holds its own share";
  task.abort();
  EXPECT_TRUE(testing::eventually([&] { return state_alive.expired() && app_alive.expired(); }))
      << "the watch and its reconnect ended with the task";
}

// Joins the two fields into one duration: 5 s and 250,000,000 ns give 5.25 s.
std::chrono::nanoseconds boottime_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The watch's default clock, read between two readings of CLOCK_BOOTTIME.
bool default_clock_is_boottime() {
  const NetworkWatchOptions options;
  const auto before = boottime_now();
  const auto read = options.clock().time_since_epoch();
  const auto after = boottime_now();
  // Equality is allowed at both ends because neighbouring readings may coincide. A clock with
  // another origin falls outside the bracket, however slowly the process runs.
  return before <= read && read <= after;
}

// Exit codes of the probe run in a time namespace.
constexpr int kSeesSuspend = 0;
constexpr int kMissesSuspend = 1;
constexpr int kNoTimeNamespace = 2;

// In a new time namespace whose boot time runs a day ahead of the monotonic
// clock, as after a day of suspend: does the watch's clock see that day?
int probe_in_time_namespace() {
  // Needs a privilege and a kernel that knows time namespaces; without them the answer is "cannot
  // tell", not a failure.
  if (::unshare(CLONE_NEWTIME) != 0) return kNoTimeNamespace;
  {
    // 86400 s is 24 hours, followed by 0 ns. The monotonic clock gets no offset, so the two drift
    // apart by that day.
    constexpr std::string_view kOffsets = "boottime 86400 0\n";
    // The offsets can be set only while no process has entered the namespace, so this has to come
    // before the fork.
    const int fd = ::open("/proc/self/timens_offsets", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return kNoTimeNamespace;
    const auto written = ::write(fd, kOffsets.data(), kOffsets.size());
    ::close(fd);
    if (written != static_cast<ssize_t>(kOffsets.size())) return kNoTimeNamespace;
  }
  // Only children enter the new namespace.
  const pid_t inner = ::fork();
  if (inner < 0) return kNoTimeNamespace;
  if (inner == 0) {
    const NetworkWatchOptions options;
    // In the namespace the boot clock leads steady_clock by 24 hours plus any real suspend, so 23h
    // is passed with room to spare. A clock that ignores suspend would give a difference near
    // zero.
    const auto ahead =
        options.clock().time_since_epoch() - std::chrono::steady_clock::now().time_since_epoch();
    ::_exit(default_clock_is_boottime() && ahead > 23h ? kSeesSuspend : kMissesSuspend);
  }
  int status = 0;
  // A crashed inner process counts as a miss; reported as a lacking namespace it would turn a
  // failure into a skip.
  if (::waitpid(inner, &status, 0) != inner || !WIFEXITED(status)) return kMissesSuspend;
  return WEXITSTATUS(status);
}

TEST(SuspendAwareClock, TheWatchTimesItsPauseWithTheClockThatCountsSuspend) {
  EXPECT_TRUE(default_clock_is_boottime());

  // On a machine that never slept that clock reads like steady_clock; a time
  // namespace tells the two apart.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Done in a child, so the test program never changes its namespace, and left through _exit so
  // the copy does not run on into the remaining tests.
  if (child == 0) ::_exit(probe_in_time_namespace());
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  // Just this code skips the test; a miss still fails below.
  if (WEXITSTATUS(status) == kNoTimeNamespace) {
    GTEST_SKIP() << "no time namespace here (needs CAP_SYS_ADMIN and Linux 5.6)";
  }
  EXPECT_EQ(WEXITSTATUS(status), kSeesSuspend) << "the watch's clock missed a day of suspend";
}

}  // namespace
}  // namespace norvel
