/*
 * Fills the engine's work folder with shipped geo databases and supplies the mirror address for
 * downloads. shipped_geo_dir derives the source folder from the program's path, and
 * install_geo_data copies from such a folder whatever the work folder lacks. geo_mirror_url stands
 * apart and reads the environment anew on each call.
 */
#include "core/engine/geo_data.hpp"

#include <cstdlib>
#include <system_error>

#include "boot_log/log.hpp"
#include "core/subscription/service_urls.hpp"

#ifndef NORVEL_BUILD_GEO_MIRROR_URL
#define NORVEL_BUILD_GEO_MIRROR_URL ""
#endif

namespace norvel {
namespace {

const Logger kLog{"core::geo"};

// Copies through a temporary name in the same folder, then renames: the
// engine never finds half a database under the real name.
bool copy_whole(const std::filesystem::path& from, const std::filesystem::path& to) {
  auto temporary = to;
  temporary += ".norvel-partial";
  std::error_code ec;
  std::filesystem::copy_file(from, temporary, std::filesystem::copy_options::overwrite_existing,
                             ec);
  if (!ec) std::filesystem::rename(temporary, to, ec);
  if (ec) {
    // A separate code keeps the clean-up from overwriting the error logged below.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    kLog.warn("geo data copy failed", {{"file", to.filename().string()}, {"e", ec.message()}});
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::filesystem::path> shipped_geo_dir(const std::filesystem::path& engine_program) {
  auto binaries = engine_program.parent_path();
  // A program at app/binaries/engine gives app/geo, while a bare name has no parent folder and
  // gives nothing.
  if (binaries.filename() != "binaries") return std::nullopt;
  return binaries.parent_path() / "geo";
}

std::vector<std::string> install_geo_data(const std::filesystem::path& shipped,
                                          const std::filesystem::path& work_dir) {
  std::vector<std::string> copied;
  std::error_code ec;
  // With an error code passed in, a missing folder yields an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(shipped, ec)) {
    if (!entry.is_regular_file(ec)) continue;
    auto target = work_dir / entry.path().filename();
    // A file already in the work folder is kept, whatever its content.
    if (std::filesystem::exists(target, ec)) continue;
    if (copy_whole(entry.path(), target)) copied.push_back(entry.path().filename().string());
  }
  if (!copied.empty()) {
    std::string names;
    for (const auto& name : copied) names += (names.empty() ? "" : ",") + name;
    diag_line("geo data installed files=" + names);
  }
  return copied;
}

std::string geo_mirror_url() {
  // A variable that is set but empty counts as unset, so the build's value applies.
  if (const char* value = std::getenv("NORVEL_GEO_MIRROR_URL"); value && *value) {
    return normalize_url_text(value);
  }
  return normalize_url_text(NORVEL_BUILD_GEO_MIRROR_URL);
}

}  // namespace norvel
