#pragma once

#include <sys/types.h>
#include <filesystem>
#include <string_view>

#include "state/app_error.hpp"

namespace norvel {

// Replaces `target` with `bytes` so that readers and crashes only ever see the
// old or the new content: write a temporary file beside it, flush it to disk,
// rename it over `target`, then flush the directory entry. Every call writes
// a temporary file of its own ("<name>.<pid>.<n>.tmp"), so overlapping saves
// never write into each other's; a failed call removes it. Errors are Io
// with the system text.
Status replace_file(const std::filesystem::path& target, std::string_view bytes,
                    mode_t mode = 0666);

// Reads a whole file; Io with the system text on failure.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace norvel
