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

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

template <class T>
T run(AsyncRuntime& runtime, asio::awaitable<T> work) {
  auto future = asio::co_spawn(runtime.executor(), std::move(work), asio::use_future);
  EXPECT_EQ(future.wait_for(10s), std::future_status::ready);
  return future.get();
}

TEST(TaskHandle, AbortStopsTheTaskAtItsNextSuspension) {
  AsyncRuntime runtime;
  std::promise<bool> ended;
  auto body = [&]() -> asio::awaitable<void> {
    struct OnExit {
      std::promise<bool>& p;
      bool reached_end = false;
      ~OnExit() { p.set_value(reached_end); }
    } on_exit{ended};
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    co_await timer.async_wait(asio::use_awaitable);
    on_exit.reached_end = true;
  };
  auto handle = spawn_task(runtime.executor(), body());
  handle.abort();
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "the task ran past its wait";
}

TEST(TaskHandle, DroppingTheHandleAbortsAndFinishedTurnsTrue) {
  AsyncRuntime runtime;
  std::promise<void> ended;
  {
    auto handle = spawn_task(runtime.executor(), [&]() -> asio::awaitable<void> {
      struct OnExit {
        std::promise<void>& p;
        ~OnExit() { p.set_value(); }
      } on_exit{ended};
      asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
      co_await timer.async_wait(asio::use_awaitable);
    }());
  }
  EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready);

  auto quick = spawn_task(runtime.executor(), []() -> asio::awaitable<void> { co_return; }());
  for (int i = 0; i < 1000 && !quick.finished(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(quick.finished());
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
  for (int i = 0; i < 1000 && !late_call_finished; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(late_call_finished);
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
    tasks.push_back(spawn_task(runtime.executor(), [&]() -> asio::awaitable<void> {
      auto guard = co_await mutex.lock();
      int now = ++inside;
      int seen = max_inside.load();
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      asio::steady_timer timer(co_await asio::this_coro::executor, 1ms);
      co_await timer.async_wait(asio::use_awaitable);
      --inside;
      ++done;
    }()));
  }
  for (int i = 0; i < 2000 && done < kTasks; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_EQ(max_inside.load(), 1);
  auto guard = mutex.try_lock();
  EXPECT_TRUE(guard.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
}

}  // namespace
}  // namespace norvel
