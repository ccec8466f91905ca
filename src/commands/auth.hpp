#pragma once

#include "commands/context.hpp"

// Keeping what sign-in produced (the access token and the subscribe URL) and
// moving the connection state between NotLoggedIn and Disconnected to match.
namespace norvel::commands::auth {

boost::asio::awaitable<Result<Json>> save_token(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> set_subscribe_url(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> clear_token(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> get_token(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> token_value(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> get_subscribe_url(CommandEnv env, Args args);

}  // namespace norvel::commands::auth
