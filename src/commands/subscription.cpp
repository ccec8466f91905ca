#include "commands/subscription.hpp"

#include "core/subscription/subscription_nodes.hpp"

namespace norvel::commands::subscription {

SubscribeUrlStore keychain_url(const CommandServices& services) {
  auto credentials = services.credentials;
  return [credentials] { return credentials->keyring()->read_subscribe_url(); };
}

boost::asio::awaitable<Result<Json>> refresh(CommandEnv env, Args) {
  auto& services = env.services();
  // Account changes wait for the download: a sign-out never races its file.
  auto guard = co_await env.context->account_lock.lock();
  auto download = run_blocking(
      services, "subscription refresh",
      [&state = services.state, keychain = keychain_url(services),
       options = services.subscription]() -> Status {
        auto refreshed = refresh_subscription(state, keychain, options);
        if (!refreshed) return fail(refreshed.error().error);
        // The node addresses came from the file just replaced; a delay test
        // must never probe the servers of the old one.
        auto path = subscription_path();
        if (path) {
          rebuild_node_endpoints_from_file(state, *path);
        } else {
          state.set_node_endpoints({});
        }
        return {};
      },
      limits::kSubscriptionRefreshCommand);
  auto refreshed = co_await std::move(download);
  if (!refreshed) co_return fail(refreshed.error());
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> cached(CommandEnv env, Args) {
  auto look = run_blocking(
      env.services(), "subscription cached",
      []() -> Result<bool> {
        auto path = subscription_path();
        if (!path) return fail(path.error());
        std::error_code ec;
        return std::filesystem::exists(*path, ec);
      },
      limits::kBlockingPlatformStep);
  auto found = co_await std::move(look);
  if (!found) co_return fail(found.error());
  co_return Json(*found);
}

}  // namespace norvel::commands::subscription
