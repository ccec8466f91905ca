#pragma once

#include "platform/desktop_notifications.hpp"

namespace norvel::platform::macos {

// UNUserNotificationCenter. The first notice asks the user for permission;
// a refusal makes every later one fail quietly.
class UserNotifications final : public DesktopNotifications {
 public:
  Status show(const Notice& notice) override;
};

}  // namespace norvel::platform::macos
