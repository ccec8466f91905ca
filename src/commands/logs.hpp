#pragma once

#include "commands/context.hpp"

// The page's start-up milestones in the boot log, and the engine's log
// stream.
namespace norvel::commands::logs {

// Runs on the calling thread: a mark must land before the page goes on.
Result<Json> boot_log(const CommandEnv& env, const Args& args);

// Starts the engine's log stream at `level` ("info" when none is given),
// replacing the stream that was there.
boost::asio::awaitable<Result<Json>> start(CommandEnv env, Args args);
// Ends the engine's log stream, if one runs; never fails.
boost::asio::awaitable<Result<Json>> stop(CommandEnv env, Args args);

// The level for the engine's log stream: "info" when none is given. Only the
// engine's own words are accepted; anything else would end up in the
// stream's URL.
Result<std::string> stream_level(const std::optional<std::string>& level);

}  // namespace norvel::commands::logs
