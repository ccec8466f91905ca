#include "commands/logs.hpp"

#include "boot_log/log.hpp"

namespace norvel::commands::logs {

Result<std::string> stream_level(const std::optional<std::string>& level) {
  if (!level) return std::string("info");
  for (std::string_view known : {"debug", "info", "warning", "error", "silent"}) {
    if (*level == known) return *level;
  }
  return fail(AppError::internal("invalid log level: " + *level));
}

Result<Json> boot_log(const CommandEnv&, const Args& args) {
  boot_mark_ui(args.text("label"));
  return null_result();
}

}  // namespace norvel::commands::logs
