/*
 * Checks how tasks, blocking calls, shutdown and the async mutex behave when something is cut
 * short or contended. The tests hold work in place with a promise used as a gate, or with a long
 * timer, then let a short limit or an abort strike. Flags and counters written by the workers show
 * what really ran. Waits in the test body have limits, so a broken promise fails a check.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <future>
#include <thread>

#include "async/async_mutex.hpp"
#include "async/blocking.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "support/async_run.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

using testing::eventually;
using testing::run;

// Coroutines below are free functions taking what they use as parameters: a
// capturing lambda called in place dies before its coroutine runs.
struct SetOnExit {
  // Set from the destructor, so the test hears of the end however the coroutine goes: true after a
  // full run, false when its frame is unwound early.
  std::promise<bool>& promise;
  bool reached_end = false;
  ~SetOnExit() { promise.set_value(reached_end); }
};

asio::awaitable<void> wait_an_hour(std::promise<bool>& ended) {
  SetOnExit on_exit{ended};
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  co_await timer.async_wait(asio::use_awaitable);
  // Reached only if the timer wait returns normally; an abort leaves the coroutine at the wait and
  // skips this line.
  on_exit.reached_end = true;
}

asio::awaitable<void> hold_briefly(AsyncMutex& mutex, std::atomic<int>& inside,
                                   std::atomic<int>& max_inside, std::atomic<int>& done) {
  // The guard lives in the coroutine's frame, so the lock stays held across the timer wait below.
  auto guard = co_await mutex.lock();
  int now = ++inside;
  int seen = max_inside.load();
  // Raises the maximum without losing a larger one. With now 2 and seen 1 it stores 2; if another
  // task stored 3 meanwhile, the exchange fails, seen becomes 3 and the loop ends.
  while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
  }
  // Suspending while holding the lock gives the other tasks a chance to overlap, which a faulty
  // mutex would let them do.
  asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
  co_await timer.async_wait(asio::use_awaitable);
  --inside;
  ++done;
}

TEST(TaskHandle, AbortStopsTheTaskAtItsNextSuspension) {
  AsyncRuntime runtime;
  std::promise<bool> ended;
  auto handle = spawn_task(runtime.executor(), wait_an_hour(ended));
  handle.abort();
  // The future may be taken after the abort: a value already set waits in the promise's shared
  // state.
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "the task ran past its wait";
}

TEST(TaskHandle, DroppingTheHandleAbortsAndFinishedTurnsTrue) {
  AsyncRuntime runtime;
  std::promise<bool> ended;
  { auto handle = spawn_task(runtime.executor(), wait_an_hour(ended)); }
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());

  // Calling this lambda in place is fine because it captures nothing that its coroutine could
  // outlive.
  auto quick = spawn_task(runtime.executor(), []() -> asio::awaitable<void> { co_return; }());
  EXPECT_TRUE(eventually([&] { return quick.finished(); }));
}

TEST(Blocking, ValueFailureAndTimeOut) {
  AsyncRuntime runtime;
  auto& pool = runtime.blocking_pool();

  auto value = run(runtime, blocking(
                                pool, [] { return 42; }, 5s));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto thrown = run(runtime, blocking(
                                 pool, []() -> int { throw std::runtime_error("boom"); }, 5s));
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind, BlockingError::Kind::Failed);
  EXPECT_EQ(thrown.error().detail, "boom");

  std::promise<void> release;
  // A shared future can be copied into the closure, so the gate does not depend on the caller's
  // wait.
  auto gate = release.get_future().share();
  std::atomic<bool> late_call_finished{false};
  auto timed_out = run(runtime, blocking(
                                    pool,
                                    [gate, &late_call_finished] {
                                      gate.wait();
                                      late_call_finished = true;
                                    },
                                    50ms));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, BlockingError::Kind::TimedOut);
  // The late call still runs to its end, unobserved.
  release.set_value();
  // Waiting here also keeps the flag in scope until the pool thread has written it.
  EXPECT_TRUE(eventually([&] { return late_call_finished.load(); }));
}

// A caller that stopped waiting is never served later: the queued call is
// dropped, while one already running still ends normally.
TEST(Blocking, ACallQueuedPastItsLimitNeverRuns) {
  AsyncRuntime runtime;
  asio::thread_pool pool(1);
  std::promise<void> release;
  auto gate = release.get_future().share();
  // The pool has one thread. This call takes it and stays at the gate beyond its 20ms, so it times
  // out as started and blocks whatever is queued next.
  auto busy = run(runtime, blocking(
                               pool, [gate] { gate.wait(); }, 20ms));
  ASSERT_FALSE(busy);
  EXPECT_TRUE(busy.error().started);

  std::atomic<bool> queued_call_ran{false};
  auto queued = run(runtime, blocking(
                                 pool, [&queued_call_ran] { queued_call_ran = true; }, 20ms));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error().kind, BlockingError::Kind::TimedOut);
  EXPECT_FALSE(queued.error().started);

  release.set_value();
  // Queued behind the abandoned call on the same thread, so by the time this one answers, the
  // earlier one has had its turn and been passed over.
  auto later = run(runtime, blocking(
                                pool, [] { return 1; }, 10s));
  EXPECT_TRUE(later);
  EXPECT_FALSE(queued_call_ran.load()) << "a call ran after its caller had given up";
  pool.join();
}

// A call that never ends (a keychain prompt nobody answers) cannot hold the
// end of the program: the wait for it has a limit.
TEST(AsyncRuntime, ShutdownWaitsForARunningCallOnlyUpToItsLimit) {
  std::promise<void> release;
  auto gate = release.get_future().share();
  AsyncRuntime runtime;
  std::atomic<bool> running{false};
  asio::post(runtime.keychain_pool(), [gate, &running] {
    running = true;
    gate.wait();
  });
  // Shutdown must meet a call already running, not one still in the queue.
  ASSERT_TRUE(eventually([&] { return running.load(); }));
  EXPECT_FALSE(runtime.shutdown_within(50ms));
  EXPECT_TRUE(runtime.stopping().load()) << "long transfers were not told to stop";
  release.set_value();
  // With the gate open the same call can end, so a second shutdown succeeds well inside its limit.
  EXPECT_TRUE(runtime.shutdown_within(10s));
}

TEST(AsyncMutex, HoldersNeverOverlap) {
  AsyncRuntime runtime;
  AsyncMutex mutex(runtime.executor());
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  constexpr int kTasks = 16;
  std::vector<TaskHandle> tasks;
  for (int i = 0; i < kTasks; ++i) {
    // The handles are kept because dropping one aborts its task, and done would then never reach
    // 16.
    tasks.push_back(spawn_task(runtime.executor(), hold_briefly(mutex, inside, max_inside, done)));
  }
  EXPECT_TRUE(eventually([&] { return done.load() == kTasks; }));
  EXPECT_EQ(done.load(), kTasks);
  // Exactly 1: a higher value means two holders overlapped, and 0 would mean nobody was counted.
  EXPECT_EQ(max_inside.load(), 1);
  auto guard = mutex.try_lock();
  EXPECT_TRUE(guard.owns_lock());
  // The first guard is still alive, so a second try must come back without the lock.
  EXPECT_FALSE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace norvel
