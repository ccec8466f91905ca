#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/process_run.hpp"
#include "support/temp_env.hpp"

namespace norvel::testing {

// GNOME settings in a plain keyfile under a private HOME: no D-Bus, no
// dconf, nothing of the developer's own profile touched. Values are read and
// written with the gsettings tool, as another program on the desktop would.
// The session says it is GNOME, so make_system_proxy() picks these settings.
class GnomeSettingsHome {
 public:
  GnomeSettingsHome()
      : backend_("GSETTINGS_BACKEND", "keyfile"),
        display_("DISPLAY", std::nullopt),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"),
        desktop_("XDG_CURRENT_DESKTOP", "GNOME") {}

  const IsolatedHome& home() const { return home_; }

  // What `gsettings get` prints, trimmed.
  static std::string get(const std::string& schema, const std::string& key) {
    auto run = platform::run_process({"gsettings", {"get", schema, key}, std::nullopt});
    EXPECT_TRUE(run && run->success()) << schema << " " << key;
    return run ? std::string(platform::trim_ascii(run->out)) : "";
  }
  static void put(const std::string& schema, const std::string& key, const std::string& value) {
    auto run = platform::run_process({"gsettings", {"set", schema, key, value}, std::nullopt});
    ASSERT_TRUE(run && run->success()) << schema << " " << key;
  }

  // mode, then host and port of http, https and socks.
  static std::vector<std::string> proxy_keys() {
    std::vector<std::string> values = {get("org.gnome.system.proxy", "mode")};
    for (const char* kind : {"http", "https", "socks"}) {
      values.push_back(get(std::string("org.gnome.system.proxy.") + kind, "host"));
      values.push_back(get(std::string("org.gnome.system.proxy.") + kind, "port"));
    }
    return values;
  }

 private:
  IsolatedHome home_;
  ScopedEnv backend_, display_, bus_, desktop_;
};

using ProxyKeys = std::vector<std::string>;
inline const ProxyKeys kProxySet7890 = {"'manual'", "'127.0.0.1'", "7890", "'127.0.0.1'",
                                        "7890",     "'127.0.0.1'", "7890"};
// Hosts empty again, ports at their defaults.
inline const ProxyKeys kProxyCleared = {"'none'", "''", "8080", "''", "0", "''", "0"};

}  // namespace norvel::testing
