#include "core/engine/engine_logs.hpp"

#include "boot_log/log.hpp"
#include "core/engine/engine_launch.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace {
const Logger kLog{"core::sidecar"};
}

std::optional<std::filesystem::path> engine_output_dir() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir / "mihomo", ec);
  if (ec) return std::nullopt;
  return *dir / "mihomo";
}

void collect_mihomo_logs(const std::filesystem::path& folder) {
  auto source = folder / "logs";
  std::error_code ec;
  if (!std::filesystem::is_directory(source, ec)) {
    diag_line("mihomo log collect skipped missing source=" + source.string());
    return;
  }
  auto target = engine_output_dir();
  if (!target) return;
  for (const auto& entry : std::filesystem::directory_iterator(source, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    std::filesystem::copy_file(entry.path(), *target / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, ec);
  }
}

void collect_engine_logs() {
  auto dir = data_dir();
  if (!dir) {
    kLog.warn("mihomo log collect failed data_dir", {{"e", dir.error().debug()}});
    diag_line("mihomo log collect failed data_dir error=" + dir.error().debug());
    return;
  }
  collect_mihomo_logs(engine_work_dir(*dir));
}

}  // namespace norvel
