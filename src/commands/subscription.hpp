#pragma once

#include "commands/context.hpp"

// The cached subscription file: refreshing it and asking whether it exists.
namespace norvel::commands::subscription {

boost::asio::awaitable<Result<Json>> refresh(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> cached(CommandEnv env, Args args);

}  // namespace norvel::commands::subscription
