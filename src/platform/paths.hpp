#pragma once

#include <filesystem>
#include <optional>

namespace norvel::platform {

// The user's home directory: $HOME when set, else the password database.
std::optional<std::filesystem::path> home_dir();

// The per-user base folders the program keeps its data and logs under.
// macOS: ~/Library/Application Support for both. Linux: the XDG data and
// state homes.
std::optional<std::filesystem::path> user_data_base();
std::optional<std::filesystem::path> user_state_base();

}  // namespace norvel::platform
