/*
 * Records the page's start-up marks and switches the engine's log stream on and off, checking the
 * requested level before it looks for an engine.
 */
#include "commands/logs.hpp"

#include "boot_log/log.hpp"

namespace norvel::commands::logs {

Result<std::string> stream_level(const std::optional<std::string>& level) {
  if (!level) return std::string("info");
  // The match is exact and case-sensitive: "warning" passes, while "warn" and "INFO" are refused.
  for (std::string_view known : {"debug", "info", "warning", "error", "silent"}) {
    if (*level == known) return *level;
  }
  return fail(AppError::internal("invalid log level: " + *level));
}

Result<Json> boot_log(const CommandEnv&, const Args& args) {
  boot_mark_ui(args.text("label"));
  return null_result();
}

boost::asio::awaitable<Result<Json>> start(CommandEnv env, Args args) {
  auto level = stream_level(args.optional_text("level"));
  if (!level) co_return fail(level.error());
  auto runtime = env.services().runtime;
  if (!runtime) co_return fail(AppError::core_not_running());
  if (auto started = runtime->start_log_stream(std::move(*level)); !started) {
    co_return fail(started.error());
  }
  co_return null_result();
}

boost::asio::awaitable<Result<Json>> stop(CommandEnv env, Args) {
  // Without an engine there is no stream to end, so this still succeeds, unlike start, which
  // answers core_not_running.
  if (auto runtime = env.services().runtime) runtime->stop_log_stream();
  co_return null_result();
}

}  // namespace norvel::commands::logs
