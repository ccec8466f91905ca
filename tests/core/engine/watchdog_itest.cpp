#include <gtest/gtest.h>
#include <signal.h>

#include <mutex>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/engine/sidecar.hpp"
#include "core/engine/watchdog.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The runtime's slot as the watchdog sees it, with a count of what the
// watchdog asked for. A restart stops the crashed engine and starts a new
// one, which it kills at once when told to (a crash before the first probe).
struct Slot {
  struct Counts {
    int looks = 0;
    int restarts = 0;
    int give_ups = 0;
  };

  SidecarLaunch launch;
  bool kill_restarted = false;
  std::optional<Restart> answer;  // answers restarts with this instead

  SidecarPtr get() {
    std::lock_guard lock(mutex_);
    ++counts_.looks;
    return engine_;
  }
  void put(SidecarPtr fresh) {
    std::lock_guard lock(mutex_);
    engine_ = std::move(fresh);
  }
  SidecarPtr take() {
    std::lock_guard lock(mutex_);
    return std::exchange(engine_, nullptr);
  }
  void count_restart() {
    std::lock_guard lock(mutex_);
    ++counts_.restarts;
  }
  void count_give_up() {
    std::lock_guard lock(mutex_);
    ++counts_.give_ups;
  }
  Counts counts() const {
    std::lock_guard lock(mutex_);
    return counts_;
  }

 private:
  mutable std::mutex mutex_;
  SidecarPtr engine_;
  Counts counts_;
};

asio::awaitable<Result<Restart>> restart_in(std::shared_ptr<Slot> slot, SidecarPtr crashed) {
  slot->count_restart();
  if (slot->answer) co_return *slot->answer;
  crashed.reset();
  if (auto old = slot->take()) co_await stop_sidecar(std::move(old));
  auto started = co_await start_sidecar(slot->launch);
  if (!started) co_return fail(started.error());
  if (slot->kill_restarted) ::kill(*(*started)->pid(), SIGKILL);
  slot->put(*started);
  co_return Restart::Started;
}

asio::awaitable<void> give_up_in(std::shared_ptr<Slot> slot, SidecarPtr crashed) {
  slot->count_give_up();
  crashed.reset();
  if (auto old = slot->take()) co_await stop_sidecar(std::move(old));
}

WatchdogHooks hooks_for(const std::shared_ptr<Slot>& slot) {
  WatchdogHooks hooks;
  hooks.current = [slot] { return slot->get(); };
  hooks.restart = [slot](SidecarPtr crashed) { return restart_in(slot, std::move(crashed)); };
  hooks.give_up = [slot](SidecarPtr crashed) { return give_up_in(slot, std::move(crashed)); };
  return hooks;
}

WatchdogTiming quick_timing() {
  WatchdogTiming timing;
  timing.period = 150ms;
  timing.probe_timeout = 100ms;
  timing.backoff = {20ms, 40ms, 60ms};
  return timing;
}

struct Fixture {
  Fixture() {
    slot->launch.program = testing::engine_standin();
    slot->launch.readiness_limit = testing::kStandinReadiness;
    slot->launch.work_dir = home.data_dir() / "clash";
    slot->launch.subscription = testing::tiny_subscription();
  }
  ~Fixture() {
    task.abort();
    if (auto engine = slot->take()) testing::run(async, stop_sidecar(std::move(engine)));
  }
  pid_t start_engine() {
    auto started = testing::run(async, start_sidecar(slot->launch));
    EXPECT_TRUE(started) << started.error().debug();
    if (!started) return -1;
    slot->put(*started);
    return *(*started)->pid();
  }
  void watch(WatchdogTiming timing) {
    task = spawn_task(async.executor(), watchdog(hooks_for(slot), timing));
  }

  testing::IsolatedHome home;
  ScopedLogCapture logs;
  AsyncRuntime async;
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  TaskHandle task;
};

TEST(Watchdog, OneMissedProbeIsToleratedTwoRestartTheEngine) {
  Fixture f;
  const pid_t pid = f.start_engine();
  ASSERT_GT(pid, 0);
  auto timing = quick_timing();
  timing.period = 400ms;  // the test thaws the engine within one period
  f.watch(timing);

  // Frozen for one probe: one failure, then healthy again.
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(
      testing::eventually([&] { return f.logs.contains("health probe failed; will retry"); }));
  ::kill(pid, SIGCONT);
  const int looks = f.slot->counts().looks;
  // Two more looks: the probe after the thaw has come and gone.
  ASSERT_TRUE(testing::eventually([&] { return f.slot->counts().looks >= looks + 2; }));
  EXPECT_EQ(f.slot->counts().restarts, 0);
  EXPECT_EQ(*f.slot->get()->pid(), pid);

  // Frozen for good: the second failure in a row restarts it.
  ::kill(pid, SIGSTOP);
  ASSERT_TRUE(
      testing::eventually([&] { return f.logs.contains("watchdog: restart succeeded"); }, 30s));
  EXPECT_EQ(f.slot->counts().restarts, 1);
  ASSERT_TRUE(f.slot->get());
  EXPECT_NE(*f.slot->get()->pid(), pid);
  EXPECT_FALSE(testing::process_alive(pid));
}

TEST(Watchdog, EngineThatKeepsDyingEndsInGivingUpAfterThreeRestarts) {
  Fixture f;
  f.slot->kill_restarted = true;
  const pid_t first = f.start_engine();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  f.watch(quick_timing());

  ASSERT_TRUE(testing::eventually([&] { return f.task.finished(); }, 90s));
  EXPECT_EQ(f.slot->counts().restarts, 3);
  EXPECT_EQ(f.slot->counts().give_ups, 1);
  EXPECT_TRUE(
      f.logs.contains("watchdog: exhausted auto-restarts; entering CoreCrashed attempts=3"));
  for (auto backoff : {"backoff_ms=20", "backoff_ms=40", "backoff_ms=60"}) {
    EXPECT_TRUE(f.logs.contains(backoff)) << backoff;
  }
  EXPECT_TRUE(f.logs.contains("norvel_desktop_shell_lib::core::watchdog"))
      << "the watchdog logs under its own module";
}

// The task ends by itself when there is nothing to watch, and when the
// runtime says a crash no longer matters (the user let go meanwhile).
TEST(Watchdog, EndsQuietlyWhenThereIsNothingLeftToWatch) {
  {
    Fixture f;
    f.watch(quick_timing());
    ASSERT_TRUE(testing::eventually([&] { return f.task.finished(); }));
    EXPECT_TRUE(f.logs.contains("watchdog: sidecar absent; exiting"));
  }
  {
    Fixture f;
    f.slot->answer = Restart::Abandoned;
    const pid_t pid = f.start_engine();
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    f.watch(quick_timing());
    ASSERT_TRUE(testing::eventually([&] { return f.task.finished(); }));
    EXPECT_EQ(f.slot->counts().restarts, 1);
    EXPECT_EQ(f.slot->counts().give_ups, 0);
    EXPECT_FALSE(f.logs.contains("watchdog: restart succeeded"));
    EXPECT_FALSE(f.logs.contains("watchdog: restart failed"));
  }
}

}  // namespace
}  // namespace norvel
