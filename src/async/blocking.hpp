#pragma once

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
};

template <class F>
using BlockingValue = std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                         std::invoke_result_t<F>>;

// Runs `fn` on `where` (the blocking pool, or a strand of it for calls that
// must not overtake each other) and waits for it at most `limit`. When the
// limit passes first the caller gets TimedOut at once; the late call runs to
// its end unobserved. An exception thrown by `fn` comes back as Failed.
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
  boost::asio::post(where, [channel, fn = std::move(fn)]() mutable {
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
  co_return unexpected(BlockingError{BlockingError::Kind::TimedOut, {}});
}

// blocking_on() the pool itself.
template <class F>
boost::asio::awaitable<Expected<BlockingValue<F>, BlockingError>> blocking(
    boost::asio::thread_pool& pool, F fn, std::chrono::steady_clock::duration limit) {
  return blocking_on(pool.get_executor(), std::move(fn), limit);
}

}  // namespace norvel
