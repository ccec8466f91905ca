#pragma once

#include "commands/context.hpp"

// The user's AppSettings: read, replace, and the two single-field changes
// (mode, launch at login). None of them touch a running engine.
namespace norvel::commands::settings {

boost::asio::awaitable<Result<Json>> get(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> update(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> set_mode(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> set_autostart(CommandEnv env, Args args);

}  // namespace norvel::commands::settings
