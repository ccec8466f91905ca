#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.hpp"

namespace norvel::platform {

// The launch-agent label, and the autostart entry's name on Linux.
inline constexpr std::string_view kLaunchLabel = "com.norvel.desktop";
// The one argument the program gets when the session starts it.
inline constexpr std::string_view kSilentFlag = "--silent";

// Starts the program, tray only, when the user logs in. Every call blocks
// (files, launchctl); run them on the blocking pool.
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  // Writes the registration (replacing any) and activates it.
  virtual Status enable() = 0;
  // Removes the registration; none being there is success.
  virtual Status disable() = 0;
  // The file the registration lives in.
  virtual Result<std::filesystem::path> registration_file() const = 0;
  // What enable() writes into that file.
  virtual Result<std::string> registration_text() const = 0;
};

// Registers unless the registration is there and names this program as
// enable() would write it: a missing one, or one left by a program that has
// since moved, is written again. Only for a user who wants launch at login.
Status ensure_launch_at_login(LaunchAtLogin& launch);

// The running executable's absolute path: "current_exe: …" when the system
// cannot tell, "exe path not utf-8" when it is not UTF-8 text.
Result<std::string> current_executable();

bool valid_utf8(std::string_view text);

// File steps shared by the backends; failures are Io with the system text.
// Creates the missing folders, then replaces the file with `text`.
Status write_registration_file(const std::filesystem::path& path, std::string_view text);
// Whether anything (a dangling link too) is at `path`.
Result<bool> registration_file_exists(const std::filesystem::path& path);
// Deletes the file; one that is already gone counts as deleted.
Status delete_registration_file(const std::filesystem::path& path);

// The launch agent on macOS, the XDG autostart entry elsewhere.
std::shared_ptr<LaunchAtLogin> make_launch_at_login();

}  // namespace norvel::platform
