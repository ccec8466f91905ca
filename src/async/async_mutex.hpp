#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <utility>

namespace norvel {

// A mutex a coroutine can wait for without blocking its thread. Waiters are
// served in arrival order; a waiting task that is aborted simply stops waiting.
class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* owner) : owner_(owner) {}
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        unlock();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() { unlock(); }

    void unlock() {
      if (owner_) std::exchange(owner_, nullptr)->release();
    }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    AsyncMutex* owner_ = nullptr;
  };

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : slots_(executor, 1) {}

  // Holding the lock is holding the channel's single slot.
  boost::asio::awaitable<Guard> lock() {
    co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Guard(this);
  }

  Guard try_lock() {
    if (slots_.try_send(boost::system::error_code{})) return Guard(this);
    return Guard();
  }

 private:
  void release() {
    slots_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

}  // namespace norvel
