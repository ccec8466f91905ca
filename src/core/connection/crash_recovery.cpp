/*
 * Repairs what a dead run may have left behind. It needs the data directory first, then stops a
 * leftover engine, then has the system proxy checked and cleared. A failure is logged and goes no
 * further than this function.
 */
#include "core/connection/crash_recovery.hpp"

#include "boot_log/log.hpp"
#include "core/engine/engine_launch.hpp"
#include "core/engine/engine_pid_file.hpp"
#include "persistence/config_file.hpp"
#include "platform/proxy_record.hpp"

namespace norvel {

namespace {
const Logger kLog{"core::crash_recovery"};
}

void recover_after_crash(const std::filesystem::path& engine_program,
                         platform::SystemProxy& proxy) {
  auto dir = data_dir();
  if (!dir) {
    kLog.warn("crash recovery skipped: no data directory", {{"e", dir.error().debug()}});
    return;
  }
  // Goes before the proxy check, which looks for a proxy pointing at a dead engine: a leftover one
  // still serving its port would not be dead.
  stop_leftover_engine(engine_work_dir(*dir), engine_program);
  auto outcome = platform::recover_stale_system_proxy(proxy, *dir);
  if (!outcome) {
    kLog.warn("stale system proxy check failed", {{"e", outcome.error().debug()}});
    return;
  }
  if (*outcome == platform::StaleProxyOutcome::Cleared) {
    kLog.warn("cleared the system proxy left pointing at a dead engine by the last run",
              {{"backend", std::string(proxy.backend_name())}});
    diag_line("stale system proxy cleared backend=" + std::string(proxy.backend_name()));
  }
}

}  // namespace norvel
