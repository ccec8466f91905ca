#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>

#include "state/expected.hpp"

namespace norvel {

struct BlockingError {
  enum class Kind { TimedOut, Failed };
  Kind kind;
  std::string detail;  // the exception text when the call failed
  // For TimedOut: whether the call had begun. One that had not never will.
  bool started = true;
};

// Who runs a queued call: the pool thread when it gets to it first, or
// nobody, once the caller has stopped waiting. A call whose caller was told
// it timed out must not happen afterwards (a POST sent late is a second
// order).
class BlockingClaim {
 public:
  // Pool side: true when the call may run.
  bool start() { return exchange_from_pending(kStarted); }
  // Caller side: true when the call had not begun and now never will.
  bool abandon() { return exchange_from_pending(kAbandoned); }

 private:
  static constexpr int kPending = 0;
  static constexpr int kStarted = 1;
  static constexpr int kAbandoned = 2;
  bool exchange_from_pending(int next) {
    int expected = kPending;
    return state_.compare_exchange_strong(expected, next);
  }
  std::atomic<int> state_{kPending};
};

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                         std::invoke_result_t<F>>;

// Runs `fn` on `where` (a pool, or a strand of one for calls that must not
// overtake each other) and waits for it at most `limit`, time in the queue
// included. When the limit passes first (or the waiting task is aborted) the
// caller gets TimedOut at once: a call still queued is dropped, one already
// running runs to its end unobserved. An exception thrown by `fn` comes back
// as Failed.
template <class Executor, class F>
boost::asio::awaitable<Expected<BlockingValue<F>, BlockingError>> blocking_on(
    Executor where, F fn, std::chrono::steady_clock::duration limit) {
  using namespace boost::asio::experimental::awaitable_operators;
  using Value = BlockingValue<F>;
  using Outcome = Expected<Value, BlockingError>;
  using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                                     std::shared_ptr<Outcome>)>;

  auto executor = co_await boost::asio::this_coro::executor;
  // One slot, so the pool thread never waits on a caller that has gone.
  auto channel = std::make_shared<Channel>(executor, 1);
  auto claim = std::make_shared<BlockingClaim>();
  // However this frame ends (answer, time-out, abort), a call not yet begun
  // is given up with it.
  struct AbandonOnExit {
    std::shared_ptr<BlockingClaim> claim;
    ~AbandonOnExit() { claim->abandon(); }
  } abandon_on_exit{claim};
  boost::asio::post(where, [channel, claim, fn = std::move(fn)]() mutable {
    if (!claim->start()) return;
    std::shared_ptr<Outcome> outcome;
    try {
      if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
        fn();
        outcome = std::make_shared<Outcome>(Value{});
      } else {
        outcome = std::make_shared<Outcome>(fn());
      }
    } catch (const std::exception& e) {
      outcome = std::make_shared<Outcome>(
          unexpected(BlockingError{BlockingError::Kind::Failed, e.what()}));
    } catch (...) {
      outcome = std::make_shared<Outcome>(
          unexpected(BlockingError{BlockingError::Kind::Failed, "unknown exception"}));
    }
    channel->try_send(boost::system::error_code{}, std::move(outcome));
  });

  boost::asio::steady_timer timer(executor, limit);
  auto first =
      co_await (channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable)) ||
                timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
  if (first.index() == 0) {
    auto [ec, outcome] = std::get<0>(std::move(first));
    if (!ec && outcome) co_return std::move(*outcome);
  }
  const bool started = !claim->abandon();
  co_return unexpected(BlockingError{BlockingError::Kind::TimedOut, {}, started});
}

// blocking_on() the pool itself.
template <class F>
boost::asio::awaitable<Expected<BlockingValue<F>, BlockingError>> blocking(
    boost::asio::thread_pool& pool, F fn, std::chrono::steady_clock::duration limit) {
  return blocking_on(pool.get_executor(), std::move(fn), limit);
}

}  // namespace norvel
