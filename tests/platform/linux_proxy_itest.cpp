#include <gtest/gtest.h>

#include <functional>

#include "platform/linux/proxy.hpp"
#include "platform/process_run.hpp"
#include "platform/proxy_record.hpp"
#include "support/temp_env.hpp"

namespace norvel::platform {
namespace {

using linux_desktop::GnomeSystemProxy;
using testing::IsolatedHome;
using testing::ScopedEnv;

// GNOME settings in a plain file under a private HOME: no D-Bus, no dconf,
// nothing of the developer's own profile touched.
class GnomeSettingsHome {
 public:
  GnomeSettingsHome()
      : backend_("GSETTINGS_BACKEND", "keyfile"),
        display_("DISPLAY", std::nullopt),
        bus_("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus") {}

  const IsolatedHome& home() const { return home_; }

  // What `gsettings get` prints, trimmed.
  static std::string get(const std::string& schema, const std::string& key) {
    auto run = run_process({"gsettings", {"get", schema, key}, std::nullopt});
    EXPECT_TRUE(run && run->success()) << schema << " " << key;
    return run ? std::string(trim_ascii(run->out)) : "";
  }
  static void put(const std::string& schema, const std::string& key, const std::string& value) {
    auto run = run_process({"gsettings", {"set", schema, key, value}, std::nullopt});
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
  ScopedEnv backend_, display_, bus_;
};

using Keys = std::vector<std::string>;
const Keys kSet7890 = {"'manual'", "'127.0.0.1'", "7890", "'127.0.0.1'",
                       "7890",     "'127.0.0.1'", "7890"};
// Hosts empty again, ports at their defaults.
const Keys kCleared = {"'none'", "''", "8080", "''", "0", "''", "0"};

TEST(LinuxProxy, SetPointsAllThreeProtocolsAndClearRemovesHostsToo) {
  GnomeSettingsHome settings;
  const std::string own_ignores = "['localhost', '127.0.0.0/8', '::1', '*.corp.example']";
  settings.put("org.gnome.system.proxy", "ignore-hosts", own_ignores);
  GnomeSystemProxy proxy;

  auto set = proxy.set("127.0.0.1", 7890);
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(settings.proxy_keys(), kSet7890);
  auto now = proxy.current();
  ASSERT_TRUE(now);
  EXPECT_EQ(*now, (ProxyEndpoint{"127.0.0.1", 7890}));

  auto cleared = proxy.clear();
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(settings.proxy_keys(), kCleared);
  now = proxy.current();
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  // The user's own bypass list is never ours to change.
  EXPECT_EQ(settings.get("org.gnome.system.proxy", "ignore-hosts"), own_ignores);
}

TEST(LinuxProxy, CurrentNeedsManualModeAndAnHttpHost) {
  GnomeSettingsHome settings;
  GnomeSystemProxy proxy;
  settings.put("org.gnome.system.proxy.http", "host", "'10.1.2.3'");
  settings.put("org.gnome.system.proxy.http", "port", "3128");
  auto off = proxy.current();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);  // mode is still none

  settings.put("org.gnome.system.proxy", "mode", "'manual'");
  auto on = proxy.current();
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (ProxyEndpoint{"10.1.2.3", 3128}));
}

TEST(LinuxProxy, WriteThatDoesNotPersistIsAFailure) {
  // The memory backend forgets everything when gsettings exits, as dconf
  // without a session bus does, while still exiting 0.
  GnomeSettingsHome settings;
  ScopedEnv memory("GSETTINGS_BACKEND", "memory");
  auto set = GnomeSystemProxy().set("127.0.0.1", 7890);
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().kind(), AppError::Kind::Internal);
  EXPECT_TRUE(set.error().message().starts_with("gsettings: proxy settings did not persist"))
      << set.error().debug();
}

TEST(LinuxProxy, MissingSchemaOrToolIsAClearError) {
  GnomeSettingsHome settings;
  testing::TempDir empty;
  // A schema folder with a schema, just not the proxy one.
  testing::TempDir other;
  testing::write_text(other.path() / "org.example.other.gschema.xml",
                      "<schemalist><schema id=\"org.example.other\" path=\"/org/example/other/\">"
                      "<key name=\"k\" type=\"b\"><default>false</default></key>"
                      "</schema></schemalist>\n");
  auto compiled = run_process({"glib-compile-schemas", {other.path().string()}, std::nullopt});
  ASSERT_TRUE(compiled && compiled->success());

  struct Case {
    const char* name;
    std::optional<std::string> schema_dir;
    std::filesystem::path tool;
    AppError::Kind kind;
    std::string message_part;
  };
  const std::vector<Case> cases = {
      {"no schemas at all", std::nullopt, "gsettings", AppError::Kind::Internal,
       "schema org.gnome.system.proxy is not installed (No schemas installed)"},
      {"other schemas only", other.path().string(), "gsettings", AppError::Kind::Internal,
       "schema org.gnome.system.proxy is not installed (No such schema"},
      {"no gsettings", std::nullopt, empty.path() / "gsettings", AppError::Kind::Io,
       "gsettings: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv data_dirs("XDG_DATA_DIRS", empty.path().string());
    ScopedEnv schema_dir("GSETTINGS_SCHEMA_DIR", c.schema_dir);
    GnomeSystemProxy proxy({c.tool, std::chrono::seconds(3)});
    auto set = proxy.set("127.0.0.1", 7890);
    auto cleared = proxy.clear();
    auto now = proxy.current();
    ASSERT_FALSE(set);
    ASSERT_FALSE(cleared);
    ASSERT_FALSE(now);
    for (const AppError* error : {&set.error(), &cleared.error(), &now.error()}) {
      EXPECT_EQ(error->kind(), c.kind) << error->debug();
      EXPECT_NE(error->message().find(c.message_part), std::string::npos) << error->debug();
    }
  }
}

TEST(StaleProxyRecoveryGnome, CrashWhileConnectedIsRepairedAtTheNextStart) {
  struct Case {
    const char* name;
    // What happened to the settings between the crash and the next start.
    std::function<void(GnomeSettingsHome&)> meanwhile;
    StaleProxyOutcome outcome;
    Keys keys;
  };
  const std::vector<Case> cases = {
      {"nothing: the proxy still points at the dead port", [](GnomeSettingsHome&) {},
       StaleProxyOutcome::Cleared, kCleared},
      {"the user pointed it at another port",
       [](GnomeSettingsHome& s) { s.put("org.gnome.system.proxy.http", "port", "3128"); },
       StaleProxyOutcome::LeftAlone,
       {"'manual'", "'127.0.0.1'", "3128", "'127.0.0.1'", "7890", "'127.0.0.1'", "7890"}},
      {"the user switched it off",
       [](GnomeSettingsHome& s) { s.put("org.gnome.system.proxy", "mode", "'none'"); },
       StaleProxyOutcome::LeftAlone,
       {"'none'", "'127.0.0.1'", "7890", "'127.0.0.1'", "7890", "'127.0.0.1'", "7890"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GnomeSettingsHome settings;
    const auto data = settings.home().data_dir();
    std::filesystem::create_directories(data);
    {
      // The run that dies: it sets the proxy and never clears it.
      RecordingSystemProxy dying(std::make_unique<GnomeSystemProxy>(), data);
      ASSERT_TRUE(dying.set("127.0.0.1", 7890));
    }
    ASSERT_TRUE(std::filesystem::exists(proxy_record_path(data)));
    c.meanwhile(settings);

    GnomeSystemProxy next_start;
    auto outcome = recover_stale_system_proxy(next_start, data);
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(settings.proxy_keys(), c.keys);
    EXPECT_FALSE(std::filesystem::exists(proxy_record_path(data)));
  }
}

TEST(SystemProxyFactory, RecordsEachSetUntilTheCleanClear) {
  GnomeSettingsHome settings;
  const auto record_file = proxy_record_path(settings.home().data_dir());
  auto proxy = make_system_proxy();
  EXPECT_EQ(proxy->backend_name(), "gsettings");

  ASSERT_TRUE(proxy->set("127.0.0.1", 7890));
  EXPECT_EQ(testing::read_text(record_file),
            "{\"backend\":\"gsettings\",\"host\":\"127.0.0.1\",\"port\":7890}\n");
  EXPECT_EQ(settings.proxy_keys(), kSet7890);

  ASSERT_TRUE(proxy->clear());
  EXPECT_FALSE(std::filesystem::exists(record_file));
  EXPECT_EQ(settings.proxy_keys(), kCleared);
}

}  // namespace
}  // namespace norvel::platform
