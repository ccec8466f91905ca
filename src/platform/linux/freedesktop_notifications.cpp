#include "platform/linux/freedesktop_notifications.hpp"

#include <gio/gio.h>

#include <memory>

#include "platform/launch_at_login.hpp"

namespace norvel::platform::linux_desktop {

namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kAppName = "NorvelVPN";
// How long the bus call may take; the service answers at once when it is there.
constexpr gint kCallTimeoutMs = 3000;
// The service's own default display time.
constexpr gint kDefaultExpiry = -1;

struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
struct ObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
struct VariantUnref {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};

AppError bus_error(const char* what, GError* error) {
  return AppError::io(std::string(what) + ": " + (error != nullptr ? error->message : "unknown"));
}

}  // namespace

Status FreedesktopNotifications::show(const Notice& notice) {
  GError* raw_error = nullptr;
  std::unique_ptr<GDBusConnection, ObjectUnref> bus(
      g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw_error));
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (!bus) return fail(bus_error("session bus unavailable", error.get()));

  const std::string desktop_entry(kLaunchLabel);
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  // Lets the desktop group the notice with the program and show its icon.
  g_variant_builder_add(&hints, "{sv}", "desktop-entry",
                        g_variant_new_string(desktop_entry.c_str()));
  GVariantBuilder actions;
  g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
  // (susssasa{sv}i): the arguments of Notify, floating until the call takes them.
  GVariant* arguments =
      g_variant_new("(susssasa{sv}i)", kAppName, 0U, desktop_entry.c_str(), notice.title.c_str(),
                    notice.body.c_str(), &actions, &hints, kDefaultExpiry);
  raw_error = nullptr;
  std::unique_ptr<GVariant, VariantUnref> reply(g_dbus_connection_call_sync(
      bus.get(), kService, kPath, kService, "Notify", arguments, G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &raw_error));
  error.reset(raw_error);
  if (!reply) return fail(bus_error("notification not shown", error.get()));
  return {};
}

}  // namespace norvel::platform::linux_desktop
