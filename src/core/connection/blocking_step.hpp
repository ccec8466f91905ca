#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>

#include "async/blocking.hpp"
#include "state/app_error.hpp"

namespace norvel {

// One blocking step of the connection engine (a platform tool, a file
// write with fsync) run on the pool and awaited at most `limit`. A time-out
// is Network "{name} timed out after {s}s", a pool task that failed is
// Internal "{name} task join: {why}"; otherwise the step's own result. The
// late call runs to its end unobserved, so `step` owns what it uses.
template <class R, class Executor>
boost::asio::awaitable<R> blocking_step_on(Executor where, const char* name,
                                           std::function<R()> step,
                                           std::chrono::milliseconds limit) {
  auto outcome = co_await blocking_on(where, std::move(step), limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error().kind == BlockingError::Kind::TimedOut) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    co_return fail(
        AppError::network(std::string(name) + " timed out after " + std::to_string(seconds) + "s"));
  }
  co_return fail(AppError::internal(std::string(name) + " task join: " + outcome.error().detail));
}

template <class R>
boost::asio::awaitable<R> blocking_step(boost::asio::thread_pool& pool, const char* name,
                                        std::function<R()> step, std::chrono::milliseconds limit) {
  return blocking_step_on(pool.get_executor(), name, std::move(step), limit);
}

}  // namespace norvel
