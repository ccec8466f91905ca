#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "persistence/settings.hpp"
#include "state/app_error.hpp"

namespace norvel {

inline constexpr const char* kTestDataDirVariable = "NORVEL_TEST_DATA_DIR";

// The per-user data directory, created when missing. NORVEL_TEST_DATA_DIR
// (when set and not empty) replaces it. Evaluated on every call.
Result<std::filesystem::path> data_dir();
Result<std::filesystem::path> config_path();

// Startup only: the stored settings, or the defaults (written to disk) when
// the file is missing or damaged; a damaged file is kept as config.json.bak.
Result<AppSettings> load_settings();
Status save_settings(const AppSettings& settings);

std::optional<std::string> trimmed_node_name(std::string_view text);
Result<std::optional<std::string>> load_last_node();
Status save_last_node(std::string_view name);

}  // namespace norvel
