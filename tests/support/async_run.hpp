#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>
#include <thread>

#include "async/runtime.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// Runs a coroutine on the runtime and waits for its result from the test thread.
template <class T>
T run(AsyncRuntime& runtime, boost::asio::awaitable<T> work,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
  return future.get();
}

// Polls `pred` until it holds or `limit` passes; the last answer decides.
// For conditions another thread makes true; never a fixed sleep in its place.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return pred();
}

// Running and not a zombie waiting to be reaped.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  return read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

}  // namespace norvel::testing
