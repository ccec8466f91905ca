#pragma once

#include <filesystem>
#include <optional>

namespace norvel {

// Where the engine's standard output and error go (the engine keeps no log
// files of its own): the folder "mihomo" in the log directory, created;
// nothing when the log directory is unknown or the folder cannot be made.
std::optional<std::filesystem::path> engine_output_dir();

// Keeps the engine's output files within their limit (the engine logs every
// connection at level info), the older part kept once. Blocks on file work:
// call it from the blocking pool.
void bound_engine_output();

}  // namespace norvel
