#include "commands/auth.hpp"

#include <system_error>

#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "persistence/config_file.hpp"

namespace norvel::commands::auth {

namespace {

const Logger kLog{"commands::auth"};

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// The cached subscription and the node addresses belong to the account that
// signed out; the next account must not connect through them or list them.
Status forget_account_files(AppState& state) {
  state.set_node_endpoints({});
  auto path = subscription_path();
  if (!path) return fail(path.error());
  std::error_code ec;
  std::filesystem::remove(*path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return fail(AppError::io(ec.message()));
  return {};
}

}  // namespace

boost::asio::awaitable<Result<Json>> save_token(CommandEnv env, Args args) {
  auto& services = env.services();
  auto guard = co_await env.context->account_lock.lock();
  auto save = services.credentials->save(args.text("token"), args.text("subscribeUrl"));
  co_await std::move(save);

  if (services.state.snapshot().state != ConnectionState::NotLoggedIn) co_return null_result();
  auto read_last = run_blocking(
      services, "load last node", [] { return load_last_node(); }, limits::kBlockingPlatformStep);
  auto last_node = co_await std::move(read_last);
  // A connect begun meanwhile (the token is in the cache already) has moved
  // the state on; it must not be overwritten with Disconnected.
  ConnectionSnapshot next{ConnectionState::Disconnected,
                          last_node ? std::move(*last_node) : std::nullopt, std::nullopt};
  if (!services.state.replace_snapshot_if(ConnectionState::NotLoggedIn, next)) {
    co_return null_result();
  }
  emit_connection_state(services.app, next);
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> set_subscribe_url(CommandEnv env, Args args) {
  // One account change at a time: a URL stored while a sign-out runs must
  // not bring the leaving account's values back.
  auto guard = co_await env.context->account_lock.lock();
  auto save = env.services().credentials->save_subscribe_url(args.text("url"));
  co_await std::move(save);
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> clear_token(CommandEnv env, Args) {
  auto& services = env.services();
  auto guard = co_await env.context->account_lock.lock();
  // The cache goes first: from here on nothing can start a connection for
  // the account that is leaving.
  auto clear = services.credentials->clear();
  co_await std::move(clear);
  // Signing out never leaves the engine or the system proxy running.
  if (services.stop_connection) {
    auto stop = services.stop_connection();
    co_await std::move(stop);
  }
  auto forget = run_blocking(
      services, "forget account files",
      [&state = services.state] { return forget_account_files(state); },
      limits::kBlockingPlatformStep);
  if (auto forgotten = co_await std::move(forget); !forgotten) {
    kLog.warn("sign-out could not remove the cached subscription",
              {{"e", forgotten.error().debug()}});
  }

  ConnectionSnapshot signed_out{ConnectionState::NotLoggedIn, std::nullopt, std::nullopt};
  services.state.store_snapshot(signed_out);
  emit_connection_state(services.app, signed_out);
  emit_event(services.app, event::kTokenInvalidated, payload::token_invalidated("user_logout"));
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> get_token(CommandEnv env, Args) {
  co_return Json(env.services().state.credentials().token.has_value());
}

boost::asio::awaitable<Result<Json>> token_value(CommandEnv env, Args) {
  co_return optional_text(env.services().state.credentials().token);
}

boost::asio::awaitable<Result<Json>> get_subscribe_url(CommandEnv env, Args) {
  co_return optional_text(env.services().state.credentials().subscribe_url);
}

}  // namespace norvel::commands::auth
