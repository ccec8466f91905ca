#pragma once

#include "commands/context.hpp"

// The self-update commands of the system group: the version check, the
// install (download, launch, quit) and the manual download page.
namespace norvel::commands::updater {

boost::asio::awaitable<Result<Json>> check_for_update(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> install_update(CommandEnv env, Args args);
boost::asio::awaitable<Result<Json>> open_download_site(CommandEnv env, Args args);

}  // namespace norvel::commands::updater
