#pragma once

#include "platform/desktop_notifications.hpp"

namespace norvel::platform::linux_desktop {

// org.freedesktop.Notifications on the session bus (DBUS_SESSION_BUS_ADDRESS).
class FreedesktopNotifications final : public DesktopNotifications {
 public:
  Status show(const Notice& notice) override;
};

}  // namespace norvel::platform::linux_desktop
