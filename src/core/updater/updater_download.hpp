#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "async/limits.hpp"
#include "state/app_error.hpp"

namespace norvel {

// Is `name` one file name inside a folder: not empty, no separator, not "."
// or "..", no NUL?
bool is_single_file_name(std::string_view name);

// The kind of installer the system's handler installs this program from: a
// Debian package on Linux, which is how the program is installed there. On
// macOS `open` takes a disk image or an installer package alike, so any name.
#ifdef __APPLE__
inline constexpr std::string_view kInstallerSuffix = "";
#else
inline constexpr std::string_view kInstallerSuffix = ".deb";
#endif

// Does the service's file name name such an installer?
bool is_platform_installer(std::string_view name);

// data directory/updates, created with its parents.
Result<std::filesystem::path> updates_folder();

// A fresh "<file>.<random>.partial" next to `final_path`, created empty and
// exclusively, so two downloads never share one.
Result<std::filesystem::path> create_partial_file(const std::filesystem::path& final_path);

// The file's SHA-256 as 64 lower-case hexadecimal digits, read in blocks.
Result<std::string> sha256_file(const std::filesystem::path& path);

struct DownloadLimits {
  std::chrono::milliseconds connect = limits::kUpdateConnect;
  // No byte for this long ends the download (a stalled mirror).
  std::chrono::milliseconds idle = limits::kUpdateIdle;
  std::chrono::milliseconds progress_interval = limits::kUpdateProgressInterval;
};

struct DownloadRequest {
  std::string url;
  std::filesystem::path target;     // an existing file, overwritten from its start
  std::uint64_t expected_size = 0;  // 0: any size
  DownloadLimits limits;
};

// downloaded, total.
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Streams `url` into the target chunk by chunk. Progress is reported at most
// once per interval and once more at the end. Only http(s) is fetched; a body
// that grows past a non-zero expected size is cut off at once; `cancelled`
// turning true ends the download at the next chance (curl asks about once a
// second). Blocks; run it on a pool.
Status download_to_file(const DownloadRequest& request, const DownloadProgress& progress,
                        const std::function<bool()>& cancelled);

}  // namespace norvel
