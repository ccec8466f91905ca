/*
 * Works out the per-user base folders and, on top of the cache base, makes a folder closed to
 * other users. Each base lookup goes through home_dir, except that outside macOS an absolute XDG
 * variable wins first. A missing home travels up as an empty optional, so callers must test the
 * result before they use it. Apart from private_cache_dir the lookups only compute paths: they
 * create nothing and don't check that the folder exists.
 */
#include "platform/paths.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace norvel::platform {

namespace {
// An XDG variable counts only when it holds an absolute path.
std::optional<std::filesystem::path> xdg_dir(const char* variable) {
  const char* value = std::getenv(variable);
  if (value == nullptr || *value == '\0') return std::nullopt;
  std::filesystem::path path(value);
  if (!path.is_absolute()) return std::nullopt;
  return path;
}
// A folder of ours that only we may enter: made with 0700 when missing, else
// kept only when it is a real folder (not a link) owned by this user, with
// the access of others taken away.
bool private_folder(const std::filesystem::path& dir) {
  // EEXIST is let through because the check below judges whatever already stands there.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat info {};
  // lstat looks at the entry itself, so a symbolic link fails S_ISDIR even when it points to a
  // folder this user owns.
  if (::lstat(dir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid()) {
    return false;
  }
  // A mode of 0755 gives 055 here and is tightened to 0700; 0700 gives 0 and skips the chmod.
  if ((info.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return false;
  return true;
}
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and 16384 bytes are used then.
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with a null found means that the user has no entry. The strings in entry point
  // into buffer, so the folder is copied into a path before buffer goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir) {
    return std::filesystem::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_base() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library/Application Support";
#else
  // An unset, empty or relative variable falls through to the home folder.
  if (auto xdg = xdg_dir("XDG_DATA_HOME")) return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/share";
#endif
}

std::optional<std::filesystem::path> user_state_base() {
#ifdef __APPLE__
  return user_data_base();
#else
  if (auto xdg = xdg_dir("XDG_STATE_HOME")) return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".local/state";
#endif
}

std::optional<std::filesystem::path> user_cache_base() {
#ifdef __APPLE__
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / "Library/Caches";
#else
  if (auto xdg = xdg_dir("XDG_CACHE_HOME")) return xdg;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home / ".cache";
#endif
}

std::optional<std::filesystem::path> private_cache_dir(const std::string& name) {
  auto base = user_cache_base();
  if (!base) return std::nullopt;
  std::error_code ec;
  // The error is not looked at here: if the base is still missing, mkdir in private_folder fails
  // and the caller gets nothing.
  std::filesystem::create_directories(*base, ec);
  const auto app = *base / "NorvelVPN";
  const auto dir = app / name;
  // The outer folder must come first, since mkdir makes one level only and the inner check relies
  // on a parent that others can't change.
  if (!private_folder(app) || !private_folder(dir)) return std::nullopt;
  return dir;
}

}  // namespace norvel::platform
