#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel::platform {

// The argument list (argv) another process was started with; nothing when
// it cannot be read (gone, not ours to read, or no way to ask here).
std::optional<std::vector<std::string>> process_arguments(pid_t pid);

// Text of NUL-terminated strings, one after the other (Linux's
// /proc/<pid>/cmdline), as a list.
std::vector<std::string> split_nul_terminated(std::string_view text);

// macOS's KERN_PROCARGS2 answer: argc, the executable path, NUL padding,
// then argc NUL-terminated arguments and the environment. Gives the
// arguments; nothing when the buffer is cut short. Plain parsing, so it is
// checked on every system.
std::optional<std::vector<std::string>> parse_procargs2(std::string_view raw);

}  // namespace norvel::platform
