#pragma once

#include "commands/context.hpp"

// How the connection stands. Connect and disconnect come with the connection
// engine.
namespace norvel::commands::connection {

boost::asio::awaitable<Result<Json>> state(CommandEnv env, Args args);

}  // namespace norvel::commands::connection
