#pragma once

#include "commands/context.hpp"

// Looking under the hood: the cached subscription file. The commands that
// talk to the running engine come with the connection engine.
namespace norvel::commands::advanced {

boost::asio::awaitable<Result<Json>> profile_snapshot(CommandEnv env, Args args);

}  // namespace norvel::commands::advanced
