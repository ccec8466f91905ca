#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <string>

#include "async/runtime.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// Runs a coroutine on the runtime and waits for its result from the test thread.
template <class T>
T run(Runtime& runtime, boost::asio::awaitable<T> work,
      std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto future = boost::asio::co_spawn(runtime.executor(), std::move(work), boost::asio::use_future);
  EXPECT_EQ(future.wait_for(limit), std::future_status::ready);
  return future.get();
}

// Running and not a zombie waiting to be reaped.
inline bool process_alive(pid_t pid) {
  if (::kill(pid, 0) != 0) return false;
  return read_text("/proc/" + std::to_string(pid) + "/stat").find(") Z ") == std::string::npos;
}

}  // namespace norvel::testing
