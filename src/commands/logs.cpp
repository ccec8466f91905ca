#include "commands/logs.hpp"

#include "boot_log/log.hpp"

namespace norvel::commands::logs {

Result<Json> boot_log(const CommandEnv&, const Args& args) {
  boot_mark_ui(args.text("label"));
  return null_result();
}

}  // namespace norvel::commands::logs
