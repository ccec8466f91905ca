#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "state/app_error.hpp"

namespace norvel {

// Replaces `target` with `bytes` so that readers and crashes only ever see the
// old or the new content: write `temp`, flush it to disk, rename it over
// `target`, then flush the directory entry. Errors are Io with the system text.
Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view bytes, mode_t mode = 0666);

// Reads a whole file; Io with the system text on failure.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace norvel
