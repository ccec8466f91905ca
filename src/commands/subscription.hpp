#pragma once

#include "commands/context.hpp"

// The cached subscription file: refreshing it and asking whether it exists.
namespace norvel::commands::subscription {

boost::asio::awaitable<Result<Json>> refresh(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> cached(CommandEnv env, Args args);

// The keychain's subscribe URL entry, for a download on the blocking pool.
SubscribeUrlStore keychain_url(const CommandServices& services);

}  // namespace norvel::commands::subscription
