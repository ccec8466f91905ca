#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace norvel {

// The geo databases shipped with the engine, under the engine's own file
// names: the folder "geo" beside "binaries" in the program's resources.
// Nothing for an engine found elsewhere (looked up in PATH).
std::optional<std::filesystem::path> shipped_geo_dir(const std::filesystem::path& engine_program);

// Copies each shipped geo file the engine's work folder lacks, so rules that
// need one never make the engine download it before it can start. A file the
// work folder has already is the engine's (possibly newer) and stays. Each
// copy lands whole or not at all. Returns the names copied; failures are
// logged and leave that file to the engine's own download.
std::vector<std::string> install_geo_data(const std::filesystem::path& shipped,
                                          const std::filesystem::path& work_dir);

// The operator's geo data mirror (a folder URL holding the engine's file
// names): NORVEL_GEO_MIRROR_URL at run time, else the value built in; empty
// when there is none.
std::string geo_mirror_url();

}  // namespace norvel
