/*
 * Drives the connection engine for the page and reports how it stands. The start and stop commands
 * pass the call's place in the engine's line to the runtime, wait for it, and only then take a
 * snapshot of the shared state, so the reply shows where the engine ended up and not what was
 * asked for. The state command reads that snapshot without going to the engine, and core_status
 * asks the running core itself for its version.
 */
#include "commands/connection.hpp"

#include "boot_log/log.hpp"

namespace norvel::commands::connection {

namespace asio = boost::asio;

namespace {

const Logger kLog{"commands::connection"};

}  // namespace

asio::awaitable<Result<Json>> start(CommandEnv env, Args) {
  auto& services = env.services();
  kLog.info("connection_start command received");
  diag_line("connection_start command received");
  if (!services.runtime) co_return fail(AppError::internal("no connection engine"));
  auto started = co_await services.runtime->start(env.take_ticket(*services.runtime));
  if (!started) {
    diag_line("connection_start command failed error=" + started.error().debug());
    co_return fail(started.error());
  }
  const auto snapshot = services.state.snapshot();
  const std::string state_text(norvel::state_name(snapshot.state));
  const auto node = debug_optional(snapshot.current_node);
  const auto delay = debug_optional(snapshot.current_delay_ms);
  kLog.info("connection_start command completed",
            {{"state", state_text}, {"current_node", node}, {"current_delay_ms", delay}});
  diag_line("connection_start command completed state=" + state_text + " current_node=" + node +
            " current_delay_ms=" + delay);
  co_return snapshot_json(snapshot);
}

asio::awaitable<Result<Json>> stop(CommandEnv env, Args) {
  auto& services = env.services();
  kLog.info("connection_stop command received");
  diag_line("connection_stop command received");
  // take_ticket is not used below: its fallback is request_change, while a stop without a valid
  // place needs one from request_stop.
  if (!services.runtime) co_return fail(AppError::internal("no connection engine"));
  // The runtime's stop reports no failure: it always ends disconnected.
  auto ticket = env.ticket && env.ticket->place.valid() ? std::move(*env.ticket)
                                                         : services.runtime->request_stop();
  co_await services.runtime->stop(std::move(ticket));
  const auto snapshot = services.state.snapshot();
  const std::string state_text(norvel::state_name(snapshot.state));
  kLog.info("connection_stop command completed", {{"state", state_text}});
  diag_line("connection_stop command completed state=" + state_text);
  co_return snapshot_json(snapshot);
}

asio::awaitable<Result<Json>> state(CommandEnv env, Args) {
  co_return snapshot_json(env.services().state.snapshot());
}

asio::awaitable<Result<Json>> core_status(CommandEnv env, Args) {
  auto& services = env.services();
  Json status;
  status["running"] = false;
  status["version"] = nullptr;
  // No engine and no running core are answers here, not errors: the reply stays running=false with
  // a null version.
  if (!services.runtime) co_return status;
  auto api = services.runtime->current_api();
  if (!api) co_return status;
  status["running"] = true;
  auto version = co_await api->version();
  // A failed version call is not passed on: the reply then says running=true with a null version.
  if (version) status["version"] = version->version;
  co_return status;
}

}  // namespace norvel::commands::connection
