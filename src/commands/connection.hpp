/*
 * Declares the connection commands as coroutines of one shape, so that the command table can hold
 * each of them as a TaskHandler.
 */
#pragma once

#include "commands/context.hpp"

// Connect, disconnect and how things stand.
namespace norvel::commands::connection {

boost::asio::awaitable<Result<Json>> start(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> stop(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> state(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> core_status(CommandEnv env, Args args);

}  // namespace norvel::commands::connection
