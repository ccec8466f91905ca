#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace norvel::platform {

// The user's home directory: $HOME when set, else the password database.
std::optional<std::filesystem::path> home_dir();

// The per-user base folders the program keeps its data and logs under.
// macOS: ~/Library/Application Support for both. Linux: the XDG data and
// state homes.
std::optional<std::filesystem::path> user_data_base();
std::optional<std::filesystem::path> user_state_base();
// macOS: ~/Library/Caches. Linux: the XDG cache home.
std::optional<std::filesystem::path> user_cache_base();

// "<cache>/NorvelVPN/<name>", created when missing, owned by this user and
// open to nobody else (0700). For files that would otherwise land in the
// shared temporary folder, where another local user could get there first.
// Nothing when it cannot be made so.
std::optional<std::filesystem::path> private_cache_dir(const std::string& name);

}  // namespace norvel::platform
