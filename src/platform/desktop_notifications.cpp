/*
 * Picks the notification backend at compile time and returns it behind the common interface, so
 * callers need no platform checks of their own.
 */
#include "platform/desktop_notifications.hpp"

#ifdef __APPLE__
#include "platform/macos/user_notifications.hpp"
#else
#include "platform/linux/freedesktop_notifications.hpp"
#endif

namespace norvel::platform {

std::shared_ptr<DesktopNotifications> make_desktop_notifications() {
#ifdef __APPLE__
  return std::make_shared<macos::UserNotifications>();
#else
  return std::make_shared<linux_desktop::FreedesktopNotifications>();
#endif
}

}  // namespace norvel::platform
