/*
 * Places the engine's two output files in one folder under the log directory and holds each to the
 * same size limit, doing nothing when that folder is unavailable.
 */
#include "core/engine/engine_logs.hpp"

#include "boot_log/log.hpp"
#include "core/engine/engine_output.hpp"

namespace norvel {

std::optional<std::filesystem::path> engine_output_dir() {
  auto dir = log_dir();
  if (!dir) return std::nullopt;
  std::error_code ec;
  std::filesystem::create_directories(*dir / "mihomo", ec);
  if (ec) return std::nullopt;
  return *dir / "mihomo";
}

void bound_engine_output() {
  auto dir = engine_output_dir();
  if (!dir) return;
  bound_output_file(*dir / "stdout.log", kEngineOutputLimit);
  bound_output_file(*dir / "stderr.log", kEngineOutputLimit);
}

}  // namespace norvel
