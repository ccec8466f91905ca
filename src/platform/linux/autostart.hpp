#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/launch_at_login.hpp"

namespace norvel::platform::linux_desktop {

struct AutostartOptions {
  // The program the entry starts; the running executable when not given.
  std::optional<std::string> executable;
};

// An Exec line for `argv` as the Desktop Entry format wants it: arguments
// with reserved characters quoted, '%' doubled, and the string escapes
// applied on top. Nothing when an argument cannot be carried (a program path
// with '=', or a control character the format has no escape for).
std::optional<std::string> desktop_exec_line(const std::vector<std::string>& argv);

// The whole autostart entry for `program` started with --silent.
Result<std::string> autostart_entry(std::string_view program);

// $XDG_CONFIG_HOME/autostart/com.norvel.desktop.desktop (~/.config when the
// variable is unset or not absolute).
class XdgAutostart final : public LaunchAtLogin {
 public:
  explicit XdgAutostart(AutostartOptions options = {});

  Status enable() override;
  Status disable() override;
  Result<std::filesystem::path> registration_file() const override;
  Result<std::string> registration_text() const override;

 private:
  AutostartOptions options_;
};

}  // namespace norvel::platform::linux_desktop
