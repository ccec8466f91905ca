#pragma once

#include <memory>
#include <string>

#include "state/app_error.hpp"

namespace norvel::platform {

// One message for the desktop's notification area.
struct Notice {
  std::string title;
  std::string body;
};

// The system's notification service: the desktop notification service over
// the session bus on Linux, the user-notification framework on macOS.
class DesktopNotifications {
 public:
  virtual ~DesktopNotifications() = default;
  // Hands one notice over. Blocks for at most a few seconds (a bus round
  // trip): run it on the blocking pool. Fails when no service takes it.
  virtual Status show(const Notice& notice) = 0;
};

std::shared_ptr<DesktopNotifications> make_desktop_notifications();

}  // namespace norvel::platform
