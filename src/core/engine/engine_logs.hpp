#pragma once

#include <filesystem>
#include <optional>

namespace norvel {

// Where the engine's output and copies of its log files go: the folder
// "mihomo" in the log directory, created; nothing when the log directory is
// unknown or the folder cannot be made.
std::optional<std::filesystem::path> engine_output_dir();

// Copies the engine's own log files (<folder>/logs/*) into the engine output
// folder, replacing older copies; copy errors are ignored. Blocks on file
// work: call it from the blocking pool.
void collect_mihomo_logs(const std::filesystem::path& folder);

// The same for the engine's work folder under the data directory. When the
// data directory cannot be resolved it logs and writes the diagnostic line
// "mihomo log collect failed data_dir error=…" instead.
void collect_engine_logs();

}  // namespace norvel
