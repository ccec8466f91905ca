/*
 * Drives GnomeSystemProxy through real settings keys, using a GnomeSettingsHome as the place it
 * writes to. Each test builds that home before the proxy, calls set, clear or current, then reads
 * the raw keys back and compares them as text. Key lists run mode, HTTP host and port, HTTPS host
 * and port, SOCKS host and port. The later tests add the record file: RecordingSystemProxy leaves
 * it behind after a set, and recover_stale_system_proxy uses it to undo what a dead run left.
 */
#include <gtest/gtest.h>

#include <functional>
#include <future>

#include "platform/gnome_settings_home.hpp"
#include "platform/linux/proxy.hpp"
#include "platform/proxy_record.hpp"

namespace norvel::platform {
namespace {

using linux_desktop::GnomeSystemProxy;
using testing::GnomeSettingsHome;
using testing::kProxyCleared;
using testing::kProxySet7890;
using testing::ProxyKeys;
using testing::ScopedEnv;

// Runs `step` on a thread of its own, as the blocking pool would.
template <class Step>
auto on_new_thread(Step step) {
  // get() blocks until the thread has finished, so a step may capture the caller's locals by
  // reference, and an exception thrown in it comes out here.
  return std::async(std::launch::async, std::move(step)).get();
}

// One proxy object serves calls from two further threads and then the test's own thread, so it
// must not depend on state tied to the thread that built it.
TEST(LinuxProxy, SetPointsAllThreeProtocolsAndClearRemovesHostsToo) {
  GnomeSettingsHome settings;
  // Differs from the usual GNOME default by its last entry, so resetting the list would be noticed
  // as well as overwriting it.
  const std::string own_ignores = "['localhost', '127.0.0.0/8', '::1', '*.corp.example']";
  settings.put("org.gnome.system.proxy", "ignore-hosts", own_ignores);
  GnomeSystemProxy proxy;

  auto set = on_new_thread([&] { return proxy.set("127.0.0.1", 7890); });
  ASSERT_TRUE(set) << set.error().debug();
  EXPECT_EQ(settings.proxy_keys(), kProxySet7890);
  auto now = on_new_thread([&] { return proxy.current(); });
  ASSERT_TRUE(now);
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
  EXPECT_EQ(*now, (ProxyEndpoint{"127.0.0.1", 7890}));

  auto cleared = on_new_thread([&] { return proxy.clear(); });
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_EQ(settings.proxy_keys(), kProxyCleared);
  now = proxy.current();
  // There are two layers: the outer result says the read worked, the inner optional is empty when
  // no proxy is in force. A failed read must not pass for "off".
  ASSERT_TRUE(now);
  EXPECT_FALSE(*now);
  // The user's own bypass list is never ours to change.
  EXPECT_EQ(settings.get("org.gnome.system.proxy", "ignore-hosts"), own_ignores);
}

TEST(LinuxProxy, CurrentNeedsManualModeAndAnHttpHost) {
  GnomeSettingsHome settings;
  GnomeSystemProxy proxy;
  // Values are written as GVariant text, so a string carries its own single quotes and a number
  // has none.
  settings.put("org.gnome.system.proxy.http", "host", "'10.1.2.3'");
  settings.put("org.gnome.system.proxy.http", "port", "3128");
  auto off = proxy.current();
  ASSERT_TRUE(off);
  EXPECT_FALSE(*off);  // mode is still none

  // Changed by another program after this one last looked.
  settings.put("org.gnome.system.proxy", "mode", "'manual'");
  // The same object is asked again, so an answer remembered from the first call would fail here.
  auto on = proxy.current();
  ASSERT_TRUE(on);
  EXPECT_EQ(*on, (ProxyEndpoint{"10.1.2.3", 3128}));
}

// A set may report success only if the values really reach the shared settings, so each backend
// here has to turn it into an error.
TEST(LinuxProxy, SettingsNoOtherProgramSeesAreAFailure) {
  struct Case {
    const char* backend;
    std::string error;
  };
  const std::vector<Case> cases = {
      // Takes the write, warns that it has no session bus, and drops it.
      {"dconf", "gsettings: proxy settings did not persist"},
      // Keeps the write inside this process.
      {"memory",
       "GNOME proxy settings unavailable: the memory settings backend keeps them inside this "
       "program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.backend);
    GnomeSettingsHome settings;
    ScopedEnv backend("GSETTINGS_BACKEND", c.backend);
    auto set = GnomeSystemProxy().set("127.0.0.1", 7890);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), AppError::internal(c.error)) << set.error().debug();
  }
}

// GLib ends the whole process when a GSettings object is created for a schema that is not
// installed, so the lookup has to come first and give an ordinary error.
TEST(LinuxProxy, MissingSchemaIsAClearErrorNotACrash) {
  GnomeSettingsHome settings;
  testing::TempDir empty;
  // A schema folder with a schema, just not the proxy one.
  testing::TempDir other;
  testing::write_text(other.path() / "org.example.other.gschema.xml",
                      "<schemalist><schema id=\"org.example.other\" path=\"/org/example/other/\">"
                      "<key name=\"k\" type=\"b\"><default>false</default></key>"
                      "</schema></schemalist>\n");
  // Schemas are looked up in the compiled form this tool writes, so without this step the folder
  // would repeat the "no compiled schemas" case.
  auto compiled = run_process({"glib-compile-schemas", {other.path().string()}, std::nullopt});
  ASSERT_TRUE(compiled && compiled->success());

  struct Case {
    const char* name;
    std::filesystem::path schema_dir;
    // Only the start of the message is compared. The first case stops after the colon and leaves
    // the wording of the cause open.
    std::string message;
  };
  const std::vector<Case> cases = {
      {"no compiled schemas", empty.path(), "GNOME proxy settings unavailable: "},
      {"other schemas only", other.path(),
       "GNOME proxy settings unavailable: schema org.gnome.system.proxy is not installed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GnomeSystemProxy proxy(c.schema_dir);
    auto set = proxy.set("127.0.0.1", 7890);
    auto cleared = proxy.clear();
    auto now = proxy.current();
    auto repaired = proxy.clear_left_behind({"127.0.0.1", 7890});
    ASSERT_FALSE(set);
    ASSERT_FALSE(cleared);
    ASSERT_FALSE(now);
    ASSERT_FALSE(repaired);
    for (const AppError* error :
         {&set.error(), &cleared.error(), &now.error(), &repaired.error()}) {
      EXPECT_EQ(error->kind(), AppError::Kind::Internal) << error->debug();
      EXPECT_TRUE(error->message().starts_with(c.message)) << error->debug();
    }
  }
}

// Recovery works per protocol: a host and port that still match the record are reset, others stay.
// With HTTP moved to 3128, HTTPS and SOCKS become '' and 0, HTTP keeps its values, and the mode
// stays 'manual' because one proxy remains. A reset HTTP port reads 8080, not 0.
TEST(StaleProxyRecoveryGnome, CrashWhileConnectedIsRepairedAtTheNextStart) {
  const std::string proxy = "org.gnome.system.proxy";
  struct Case {
    const char* name;
    // What happened to the settings between the crash and the next start.
    std::function<void()> meanwhile;
    StaleProxyOutcome outcome;
    ProxyKeys keys;
  };
  // The lambdas are built before a settings home exists and run later in the loop, which is why
  // they use the static put.
  const std::vector<Case> cases = {
      {"nothing: the proxy still points at the dead port", [] {}, StaleProxyOutcome::Cleared,
       kProxyCleared},
      {"mode none, hosts still on the dead port (a run killed while writing)",
       [&] { GnomeSettingsHome::put(proxy, "mode", "'none'"); }, StaleProxyOutcome::Cleared,
       kProxyCleared},
      {"the user pointed HTTP at another port: only the other two go",
       [&] { GnomeSettingsHome::put(proxy + ".http", "port", "3128"); },
       StaleProxyOutcome::Cleared,
       {"'manual'", "'127.0.0.1'", "3128", "''", "0", "''", "0"}},
      {"the user set a SOCKS proxy of their own: it and the mode stay",
       [&] {
         GnomeSettingsHome::put(proxy + ".socks", "host", "'10.0.0.1'");
         GnomeSettingsHome::put(proxy + ".socks", "port", "1080");
       },
       StaleProxyOutcome::Cleared,
       {"'manual'", "''", "8080", "''", "0", "'10.0.0.1'", "1080"}},
      {"the user switched to automatic: the mode is theirs",
       [&] { GnomeSettingsHome::put(proxy, "mode", "'auto'"); },
       StaleProxyOutcome::Cleared,
       {"'auto'", "''", "8080", "''", "0", "''", "0"}},
      {"the user moved every protocol elsewhere",
       [&] {
         for (const char* kind : {".http", ".https", ".socks"}) {
           GnomeSettingsHome::put(proxy + kind, "port", "3128");
         }
       },
       StaleProxyOutcome::LeftAlone,
       {"'manual'", "'127.0.0.1'", "3128", "'127.0.0.1'", "3128", "'127.0.0.1'", "3128"}},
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
    // Destroying the wrapper must not remove the record, since that file is what the next start
    // works from.
    ASSERT_TRUE(std::filesystem::exists(proxy_record_path(data)));
    c.meanwhile();

    GnomeSystemProxy next_start;
    auto outcome = recover_stale_system_proxy(next_start, data);
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(settings.proxy_keys(), c.keys);
    // The record goes even when the outcome is LeftAlone, so a later start does not judge the
    // user's own settings again.
    EXPECT_FALSE(std::filesystem::exists(proxy_record_path(data)));
  }
}

// The factory takes no arguments, so it must find the same data folder as the settings home and
// wrap the backend with recording by itself.
TEST(SystemProxyFactory, RecordsEachSetUntilTheCleanClear) {
  GnomeSettingsHome settings;
  const auto record_file = proxy_record_path(settings.home().data_dir());
  auto proxy = make_system_proxy();
  EXPECT_EQ(proxy->backend_name(), "gsettings");

  ASSERT_TRUE(proxy->set("127.0.0.1", 7890));
  // The exact bytes matter because another run reads this file. Its backend field equals
  // backend_name().
  EXPECT_EQ(testing::read_text(record_file),
            "{\"backend\":\"gsettings\",\"host\":\"127.0.0.1\",\"port\":7890}\n");
  EXPECT_EQ(settings.proxy_keys(), kProxySet7890);

  ASSERT_TRUE(proxy->clear());
  EXPECT_FALSE(std::filesystem::exists(record_file));
  EXPECT_EQ(settings.proxy_keys(), kProxyCleared);
}

}  // namespace
}  // namespace norvel::platform
