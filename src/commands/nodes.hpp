#pragma once

#include "commands/context.hpp"

// The node list of the page: listing with flag and region, switching, and
// TCP delay tests straight to the nodes' servers.
namespace norvel::commands::nodes {

boost::asio::awaitable<Result<Json>> list(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> select(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> test_delay(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> test_all(CommandEnv env, Args args);

}  // namespace norvel::commands::nodes
