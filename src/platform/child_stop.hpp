#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>

#include "platform/child_process.hpp"
#include "state/app_error.hpp"

namespace norvel::platform {

// Sends SIGKILL (unless the child has ended already) and waits at most
// `limit` for the end, without blocking the thread. Its status once it has
// ended; nothing when the limit passed first, in which case the child is
// reaped in the background; an error when the check itself failed.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> kill_and_wait(
    ChildProcess child, std::chrono::milliseconds limit);

// Asks the child to shut down (SIGTERM) and gives it `grace` to do so, then
// goes on as kill_and_wait with `limit`.
boost::asio::awaitable<Result<std::optional<ExitStatus>>> stop_and_wait(
    ChildProcess child, std::chrono::milliseconds grace, std::chrono::milliseconds limit);

}  // namespace norvel::platform
