#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstddef>
#include <memory>
#include <utility>

namespace norvel {

// Counts permits a coroutine can wait for without blocking its thread.
// Waiters are served in arrival order; a waiting task that is aborted simply
// stops waiting. Holding a permit is holding one slot of a bounded channel.
class AsyncSemaphore {
 public:
  class Permit {
   public:
    Permit() = default;
    explicit Permit(AsyncSemaphore* owner) : owner_(owner) {}
    Permit(Permit&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Permit& operator=(Permit&& other) noexcept {
      if (this != &other) {
        release();
        owner_ = std::exchange(other.owner_, nullptr);
      }
      return *this;
    }
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;
    ~Permit() { release(); }

    void release() {
      if (owner_) std::exchange(owner_, nullptr)->give_back();
    }
    // For lock-style use: `guard.unlock()`.
    void unlock() { release(); }
    bool owns_lock() const { return owner_ != nullptr; }

   private:
    AsyncSemaphore* owner_ = nullptr;
  };

  AsyncSemaphore(const boost::asio::any_io_executor& executor, std::size_t permits)
      : slots_(executor, permits) {}

  boost::asio::awaitable<Permit> acquire() {
    co_await slots_.async_send(boost::system::error_code{}, boost::asio::use_awaitable);
    co_return Permit(this);
  }

  Permit try_acquire() {
    if (slots_.try_send(boost::system::error_code{})) return Permit(this);
    return Permit();
  }

 private:
  void give_back() {
    slots_.try_receive([](boost::system::error_code) {});
  }

  boost::asio::experimental::concurrent_channel<void(boost::system::error_code)> slots_;
};

// A mutex a coroutine can wait for: a semaphore with one permit.
class AsyncMutex {
 public:
  using Guard = AsyncSemaphore::Permit;

  explicit AsyncMutex(const boost::asio::any_io_executor& executor) : permits_(executor, 1) {}

  boost::asio::awaitable<Guard> lock() { return permits_.acquire(); }
  Guard try_lock() { return permits_.try_acquire(); }

 private:
  AsyncSemaphore permits_;
};

}  // namespace norvel
