#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <optional>
#include <thread>
#include <vector>

namespace norvel {

// The asynchronous runtime: one io_context run by two worker threads for
// tasks, and a pool of four threads for calls that block (tools, keychain,
// hashing, curl).
class AsyncRuntime {
 public:
  static constexpr int kWorkers = 2;
  static constexpr int kBlockingThreads = 4;

  AsyncRuntime();
  AsyncRuntime(const AsyncRuntime&) = delete;
  AsyncRuntime& operator=(const AsyncRuntime&) = delete;
  // Stops the workers and joins every thread; pending tasks are dropped.
  ~AsyncRuntime();

  // A fresh strand of the workers for each caller. A coroutine and all it
  // waits on must run on one strand: the awaitable operators (a || b) and
  // cancellation slots are not safe when two worker threads resume parts of
  // the same coroutine at once.
  boost::asio::any_io_executor executor() { return boost::asio::make_strand(io_); }
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  boost::asio::io_context& io_context() { return io_; }

  void shutdown();

 private:
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_{kBlockingThreads};
  std::vector<std::jthread> workers_;
};

}  // namespace norvel
