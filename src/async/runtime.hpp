#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <thread>
#include <vector>

namespace norvel {

// The asynchronous runtime: one io_context run by two worker threads for
// tasks, and pools of threads for calls that block. Each kind of slow work
// has a pool of its own, so the connect path's platform steps never wait
// behind page requests, an update download or a keychain prompt.
class AsyncRuntime {
 public:
  static constexpr int kWorkers = 2;
  static constexpr int kBlockingThreads = 4;
  static constexpr int kPageRequestThreads = 4;
  static constexpr int kUpdateThreads = 2;
  static constexpr int kKeychainThreads = 2;
  static constexpr int kLookupThreads = 4;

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
  // Platform tools, files, the subscription download: the connect path.
  boost::asio::thread_pool& blocking_pool() { return blocking_; }
  // The page's requests to the service.
  boost::asio::thread_pool& page_request_pool() { return page_requests_; }
  // The updater's checks, reports, downloads and hashing.
  boost::asio::thread_pool& update_pool() { return updates_; }
  // Keychain calls, which may wait on a prompt.
  boost::asio::thread_pool& keychain_pool() { return keychain_; }
  // Name lookups, which cannot be cancelled and may stall.
  boost::asio::thread_pool& lookup_pool() { return lookups_; }
  boost::asio::io_context& io_context() { return io_; }

  // Turns true when the program is ending; long transfers poll it and stop.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Ends everything: long transfers are told to stop, queued calls are
  // dropped, the workers stop. Waits at most `limit` for calls still running
  // and answers whether every thread ended in time. When not, the runtime
  // must not be destroyed (its threads still run): the process exits instead.
  bool shutdown_within(std::chrono::milliseconds limit);
  // The same without a limit.
  void shutdown();

 private:
  void stop_all();

  std::atomic<bool> stopping_{false};
  boost::asio::io_context io_;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  boost::asio::thread_pool blocking_{kBlockingThreads};
  boost::asio::thread_pool page_requests_{kPageRequestThreads};
  boost::asio::thread_pool updates_{kUpdateThreads};
  boost::asio::thread_pool keychain_{kKeychainThreads};
  boost::asio::thread_pool lookups_{kLookupThreads};
  std::vector<std::jthread> workers_;
  std::shared_future<void> joiner_;
  bool joined_ = false;
};

}  // namespace norvel
