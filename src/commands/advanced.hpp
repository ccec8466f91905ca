#pragma once

#include "commands/context.hpp"

// Looking under the hood: the cached subscription file, the engine's live
// configuration and its rule and proxy providers.
namespace norvel::commands::advanced {

boost::asio::awaitable<Result<Json>> profile_snapshot(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> profile_reload(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> core_runtime_config(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> providers_list(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> provider_refresh(CommandEnv env, Args args);

}  // namespace norvel::commands::advanced
