#pragma once

#include <string_view>

#include "commands/context.hpp"

// Showing, hiding and closing windows and quitting, on the page's request.
// The window work itself is the shell's, reached through WindowHost.
namespace norvel::commands::window {

boost::asio::awaitable<Result<Json>> did_load(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> show_main(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> hide_main(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> show_login(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> show_onboarding(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> close_onboarding(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> stack_get(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> apply_close_choice(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> quit_clean(CommandEnv env, Args args);

// A path the main window may be sent to: absolute ("/…"), not a
// network-path reference ("//…"), no NUL.
bool valid_navigation_path(std::string_view path);

}  // namespace norvel::commands::window
