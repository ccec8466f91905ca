#include "commands/connection.hpp"

namespace norvel::commands::connection {

boost::asio::awaitable<Result<Json>> state(CommandEnv env, Args) {
  co_return snapshot_json(env.services().state.snapshot());
}

}  // namespace norvel::commands::connection
