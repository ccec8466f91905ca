#include "platform/paths.hpp"

#include <pwd.h>
#include <unistd.h>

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
}  // namespace

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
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

}  // namespace norvel::platform
