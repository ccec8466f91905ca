#include "platform/child_stop.hpp"

#include <fcntl.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/limits.hpp"

namespace norvel::platform {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

// Waits until the child has ended or the limit passes; its status then, or
// nothing at the limit.
asio::awaitable<Result<std::optional<ExitStatus>>> wait_for_end(ChildProcess& child,
                                                                std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer deadline(executor, limit);
  // The exit descriptor is waited on once; after it fired (or without one)
  // the status is looked at again every few milliseconds until the limit,
  // since on some systems the end is reported before the child is reapable.
  bool watched = false;
  while (true) {
    auto status = child.try_wait();
    if (!status || *status) co_return status;
    const auto now = asio::steady_timer::clock_type::now();
    if (now >= deadline.expiry()) co_return status;
    if (!watched && child.exit_descriptor() >= 0) {
      watched = true;
      const int copy = ::fcntl(child.exit_descriptor(), F_DUPFD_CLOEXEC, 0);
      if (copy >= 0) {
        asio::posix::stream_descriptor exit_watch(executor, copy);
        co_await (exit_watch.async_wait(asio::posix::stream_descriptor::wait_read,
                                        asio::as_tuple(asio::use_awaitable)) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
        continue;
      }
    }
    asio::steady_timer pause(executor, std::min<asio::steady_timer::duration>(
                                           limits::kChildExitPoll, deadline.expiry() - now));
    co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
  }
}

}  // namespace

asio::awaitable<Result<std::optional<ExitStatus>>> kill_and_wait(ChildProcess child,
                                                                 std::chrono::milliseconds limit) {
  child.kill();
  co_return co_await wait_for_end(child, limit);
}

asio::awaitable<Result<std::optional<ExitStatus>>> stop_and_wait(ChildProcess child,
                                                                 std::chrono::milliseconds grace,
                                                                 std::chrono::milliseconds limit) {
  child.terminate();
  auto ended = co_await wait_for_end(child, grace);
  if (!ended || *ended) co_return ended;
  child.kill();
  co_return co_await wait_for_end(child, limit);
}

}  // namespace norvel::platform
