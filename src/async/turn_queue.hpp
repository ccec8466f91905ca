#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <utility>

namespace norvel {

// A line with numbered places: a place is taken at once, on whatever thread
// makes the request, and the holders get in one at a time in the order the
// places were taken, whichever worker thread reaches the wait first. A place
// given up before its turn (dropped unused, or its waiter aborted) is
// skipped. The lock of operations that must take effect in the order they
// were asked for.
class TurnQueue {
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  struct Line {
    std::mutex mutex;
    std::uint64_t next = 0;     // the number the next take() hands out
    std::uint64_t serving = 0;  // the number whose turn it is
    std::set<std::uint64_t> done;
    std::map<std::uint64_t, std::shared_ptr<Channel>> waiting;

    void finish(std::uint64_t number) {
      std::shared_ptr<Channel> wake;
      {
        std::lock_guard lock(mutex);
        waiting.erase(number);
        done.insert(number);
        while (done.erase(serving) != 0) ++serving;
        if (auto it = waiting.find(serving); it != waiting.end()) wake = it->second;
      }
      if (wake) wake->try_send(boost::system::error_code{});
    }
  };

 public:
  // A place in the line, and once its turn has come, the turn itself: the
  // next place is served when this is dropped.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept
        : line_(std::move(other.line_)), number_(other.number_) {}
    Ticket& operator=(Ticket&& other) noexcept {
      if (this != &other) {
        release();
        line_ = std::move(other.line_);
        number_ = other.number_;
      }
      return *this;
    }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() { release(); }

    bool valid() const { return static_cast<bool>(line_); }
    void release() {
      if (auto line = std::exchange(line_, nullptr)) line->finish(number_);
    }

   private:
    friend class TurnQueue;
    Ticket(std::shared_ptr<Line> line, std::uint64_t number)
        : line_(std::move(line)), number_(number) {}
    std::shared_ptr<Line> line_;
    std::uint64_t number_ = 0;
  };

  TurnQueue() : line_(std::make_shared<Line>()) {}

  Ticket take() {
    std::lock_guard lock(line_->mutex);
    return Ticket(line_, line_->next++);
  }

  // Waits until every place taken before `ticket` has been served or given
  // up, and returns it as the held turn. An invalid ticket takes a place now.
  boost::asio::awaitable<Ticket> wait(Ticket ticket) {
    if (!ticket.valid()) ticket = take();
    // Named first: GCC 12 destroys twice a temporary bound to a reference in
    // a co_await full-expression.
    auto executor = co_await boost::asio::this_coro::executor;
    auto channel = std::make_shared<Channel>(executor, 1);
    {
      std::lock_guard lock(line_->mutex);
      if (line_->serving == ticket.number_) co_return std::move(ticket);
      line_->waiting[ticket.number_] = channel;
    }
    // Woken only when its number is served. Aborted, the ticket goes with
    // the frame and gives its place up.
    co_await channel->async_receive(boost::asio::use_awaitable);
    co_return std::move(ticket);
  }

 private:
  std::shared_ptr<Line> line_;
};

}  // namespace norvel
