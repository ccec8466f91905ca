#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "async/limits.hpp"
#include "platform/launch_at_login.hpp"

namespace norvel::platform::macos {

struct LaunchAgentOptions {
  // Where the tool lives; tests point it at a fake.
  std::filesystem::path launchctl = "/bin/launchctl";
  std::chrono::milliseconds call_limit = limits::kBlockingPlatformStep;
  // The program the agent starts; the running executable when not given.
  std::optional<std::string> executable;
};

// The agent's property list. The label and the program path are XML-escaped,
// so any path reads back unchanged; a path holding a character XML cannot
// carry at all is refused.
Result<std::string> launch_agent_plist(std::string_view label, std::string_view program);

// ~/Library/LaunchAgents/com.norvel.desktop.plist, loaded with launchctl.
class LaunchAgent final : public LaunchAtLogin {
 public:
  explicit LaunchAgent(LaunchAgentOptions options = {});

  Status enable() override;
  Status disable() override;
  Result<std::filesystem::path> registration_file() const override;
  Result<std::string> registration_text() const override;

 private:
  // launchctl's answer only matters at the next login, when the file is read
  // anyway: its exit status, output and start failures are ignored.
  void launchctl(std::string_view verb, const std::filesystem::path& file) const;

  LaunchAgentOptions options_;
};

}  // namespace norvel::platform::macos
