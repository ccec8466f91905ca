/*
 * Runs KdeSystemProxy against shell scripts that stand in for the KDE config tools and dbus-send,
 * so each test can seed keys, make a tool fail and read back both the stored keys and the exact
 * command lines. The scripts and the C++ side share one private folder: keys/ holds the settings,
 * calls.log the runs, and empty marker files switch on failures. A test arranges that folder
 * first, then builds the proxy and calls set, clear or current. Further tests replay a crash with
 * the recording wrapper, use the real config tools on a private kioslaverc, and check which
 * backend a desktop session gets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include "boot_log/log.hpp"
#include "platform/linux/kde_proxy.hpp"
#include "platform/proxy_record.hpp"
#include "support/temp_env.hpp"

namespace norvel::platform {
namespace {

using linux_desktop::KdeProxyTools;
using linux_desktop::KdeSystemProxy;
using testing::ScopedEnv;
using testing::TempDir;
using Keys = std::map<std::string, std::string>;

// Appends the tool's name and arguments, "|"-separated, to calls.log.
constexpr const char* kLogCall = R"(dir=$(dirname "$0")
line=$(basename "$0")
for a in "$@"; do line="$line|$a"; done
printf '%s\n' "$line" >> "$dir/calls.log"
)";

// The --key argument; leaves the value (after "--") in $1.
constexpr const char* kTakeKey = R"(key=
while [ $# -gt 0 ]; do
  case "$1" in
    --key) key=$2; shift 2 ;;
    --file|--group) shift 2 ;;
    --) shift; break ;;
    *) break ;;
  esac
done
)";

// Stand-ins for kwriteconfig5, kreadconfig5 and dbus-send in a private
// folder. The config tools keep each key in a file of its own, so what one
// writes the other reads back.
class KdeToolStandIns {
 public:
  // The keys folder has to exist before a script runs, because the writer redirects into it and
  // the shell does not create missing folders. keys() walks the same folder.
  KdeToolStandIns() {
    std::filesystem::create_directories(dir_.path() / "keys");
    // The run is already in calls.log when the markers are looked at, so a refused or dropped
    // write still shows up in calls(). A refusal puts its reason on stderr and exits 1, a drop
    // exits 0 with the old value left in place, and otherwise the value is stored without a
    // newline.
    install("kwriteconfig5", std::string(kTakeKey) +
                                 "[ -e \"$dir/refuse-$key\" ] && { echo \"cannot write $key\" >&2; "
                                 "exit 1; }\n"
                                 "[ -e \"$dir/drop-$key\" ] && exit 0\n"
                                 "printf '%s' \"$1\" > \"$dir/keys/$key\"\n");
    // The closing printf runs for a missing key too and sets the exit status, so a key never
    // written reads as an empty line with exit 0, the same as a key stored empty.
    install("kreadconfig5", std::string(kTakeKey) +
                                "[ -e \"$dir/keys/$key\" ] && cat \"$dir/keys/$key\"\n"
                                "printf '\\n'\n");
    // A failing announcement is logged before it exits 1, so calls("dbus-send") counts attempts,
    // not successes.
    install("dbus-send",
            "[ -e \"$dir/dbus-fails\" ] && { echo 'Failed to open connection to \"session\" "
            "message bus' >&2; exit 1; }\nexit 0\n");
  }

  // Full paths into the private folder, so PATH plays no part in which tool runs. The caller gets
  // its own copy and may swap a single path for one that does not exist.
  KdeProxyTools tools() const {
    return {dir_.path() / "kwriteconfig5", dir_.path() / "kreadconfig5", dir_.path() / "dbus-send",
            std::chrono::milliseconds(3000)};
  }
  std::filesystem::path dbus_send() const { return dir_.path() / "dbus-send"; }

  // Writes the key files directly, past the scripts, so calls.log does not grow. Keys that are not
  // named keep their value, which lets a test lay a user's change over what set() stored.
  void put(const Keys& keys) const {
    for (const auto& [key, value] : keys) testing::write_text(dir_.path() / "keys" / key, value);
  }
  // A key that was never written is absent from the map, while one written empty is present with
  // "". An expected {"httpProxy", ""} therefore means the entry was emptied, not removed.
  Keys keys() const {
    Keys stored;
    for (const auto& file : std::filesystem::directory_iterator(dir_.path() / "keys")) {
      stored[file.path().filename().string()] = testing::read_text(file.path());
    }
    return stored;
  }
  // Writes of `key` fail, or are dropped while the tool exits 0.
  void refuse_writes(const std::string& key) const { mark("refuse-" + key); }
  void drop_writes(const std::string& key) const { mark("drop-" + key); }
  void dbus_fails() const { mark("dbus-fails"); }

  // Each run as "tool|arg|arg…", in order; only `tool`'s runs when given.
  std::vector<std::string> calls(std::string_view tool = {}) const {
    // The log holds one run per line, so an argument with a line break in it would be read as two
    // runs.
    std::vector<std::string> runs;
    std::istringstream log(testing::read_text(dir_.path() / "calls.log"));
    for (std::string line; std::getline(log, line);) {
      // The added "|" makes the whole tool name match and not just a prefix of it. A run without
      // arguments has no "|" in its line, so it is listed only when no tool is asked for.
      if (tool.empty() || line.starts_with(std::string(tool) + "|")) runs.push_back(line);
    }
    return runs;
  }

 private:
  // kLogCall comes first for two reasons: it sets $dir, which the bodies use, and it must see the
  // arguments before kTakeKey shifts them away.
  void install(const std::string& name, const std::string& body) const {
    const auto file = dir_.path() / name;
    testing::write_text(file, "#!/bin/sh\n" + std::string(kLogCall) + body);
    std::filesystem::permissions(file, std::filesystem::perms::owner_all);
  }
  // The scripts test only whether the marker exists, so its content is left empty. A marker stays
  // for the life of the folder.
  void mark(const std::string& name) const { testing::write_text(dir_.path() / name, ""); }

  // Scripts, calls.log and markers lie at the top, settings only in keys/, so keys() never picks
  // up a marker or the log.
  TempDir dir_;
};

// Builds the line kLogCall would log for one write: write_call("ProxyType", "1") ends in
// "|--key|ProxyType|--|1". The group name has a space but is a single argument, and the "--" keeps
// a value from being read as an option.
std::string write_call(const std::string& key, const std::string& value) {
  return "kwriteconfig5|--file|kioslaverc|--group|Proxy Settings|--key|" + key + "|--|" + value;
}
// The last argument is a string with nothing after the colon, so the line ends there and can be
// compared whole.
constexpr const char* kAnnounce =
    "dbus-send|--session|--type=signal|/KIO/Scheduler|"
    "org.kde.KIO.Scheduler.reparseSlaveConfiguration|string:";

const Keys kSet7890 = {{"ProxyType", "1"},
                       {"httpProxy", "http://127.0.0.1 7890"},
                       {"httpsProxy", "http://127.0.0.1 7890"},
                       {"socksProxy", "socks://127.0.0.1 7890"},
                       {"NoProxyFor", "localhost,127.0.0.1,::1"}};

// The mode is written last so that manual mode is not switched on before the entries it relies on
// are there.
TEST(KdeProxy, SetWritesEntriesThenTheModeThenAnnouncesOnce) {
  KdeToolStandIns tools;
  KdeSystemProxy proxy(tools.tools());
  ASSERT_TRUE(proxy.set("127.0.0.1", 7890));

  // Comparing the full list also rules out extra writes: ReversedException, for one, is not
  // touched when the user never set it.
  EXPECT_EQ(tools.calls("kwriteconfig5"),
            (std::vector<std::string>{write_call("httpProxy", "http://127.0.0.1 7890"),
                                      write_call("httpsProxy", "http://127.0.0.1 7890"),
                                      write_call("socksProxy", "socks://127.0.0.1 7890"),
                                      write_call("NoProxyFor", "localhost,127.0.0.1,::1"),
                                      write_call("ProxyType", "1")}));
  // Only the file and group of the reads matter here; how many there are and in what order is left
  // open.
  EXPECT_TRUE(std::ranges::all_of(tools.calls("kreadconfig5"), [](const std::string& call) {
    return call.starts_with("kreadconfig5|--file|kioslaverc|--group|Proxy Settings|--key|");
  }));
  const auto calls = tools.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), kAnnounce) << "announced after the read-back";
  EXPECT_EQ(tools.calls("dbus-send").size(), 1u);
  EXPECT_EQ(tools.keys(), kSet7890);
}

TEST(KdeProxy, SetKeepsTheUsersBypassListAndClearKeepsItToo) {
  struct Case {
    const char* name;
    Keys before;
    Keys after_set;
    Keys after_clear;
  };
  const std::vector<Case> cases = {
      {"no settings yet",
       {},
       kSet7890,
       {{"ProxyType", "0"},
        {"httpProxy", ""},
        {"httpsProxy", ""},
        {"socksProxy", ""},
        {"NoProxyFor", "localhost,127.0.0.1,::1"}}},
      {"the user's own manual proxy, bypass list and an FTP proxy",
       {{"ProxyType", "1"},
        {"httpProxy", "http://10.0.0.1 3128"},
        {"ftpProxy", "ftp://10.0.0.1 2121"},
        {"NoProxyFor", "*.corp.example,10.0.0.0/8"}},
       {{"ProxyType", "1"},
        {"httpProxy", "http://127.0.0.1 7890"},
        {"httpsProxy", "http://127.0.0.1 7890"},
        {"socksProxy", "socks://127.0.0.1 7890"},
        {"ftpProxy", "ftp://10.0.0.1 2121"},
        {"NoProxyFor", "*.corp.example,10.0.0.0/8,localhost,127.0.0.1,::1"}},
       {{"ProxyType", "0"},
        {"httpProxy", ""},
        {"httpsProxy", ""},
        {"socksProxy", ""},
        {"ftpProxy", "ftp://10.0.0.1 2121"},
        {"NoProxyFor", "*.corp.example,10.0.0.0/8,localhost,127.0.0.1,::1"}}},
      // Reversed, the list would name the only hosts that use the proxy.
      {"a reversed bypass list",
       {{"ReversedException", "true"}, {"NoProxyFor", "localhost"}},
       {{"ProxyType", "1"},
        {"httpProxy", "http://127.0.0.1 7890"},
        {"httpsProxy", "http://127.0.0.1 7890"},
        {"socksProxy", "socks://127.0.0.1 7890"},
        {"ReversedException", "false"},
        {"NoProxyFor", "localhost,127.0.0.1,::1"}},
       {{"ProxyType", "0"},
        {"httpProxy", ""},
        {"httpsProxy", ""},
        {"socksProxy", ""},
        {"ReversedException", "false"},
        {"NoProxyFor", "localhost,127.0.0.1,::1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KdeToolStandIns tools;
    tools.put(c.before);
    KdeSystemProxy proxy(tools.tools());

    auto set = proxy.set("127.0.0.1", 7890);
    ASSERT_TRUE(set) << set.error().debug();
    EXPECT_EQ(tools.keys(), c.after_set);
    auto now = proxy.current();
    ASSERT_TRUE(now) << now.error().debug();
    EXPECT_EQ(*now, (ProxyEndpoint{"127.0.0.1", 7890}));

    auto cleared = proxy.clear();
    ASSERT_TRUE(cleared) << cleared.error().debug();
    EXPECT_EQ(tools.keys(), c.after_clear);
    now = proxy.current();
    ASSERT_TRUE(now) << now.error().debug();
    EXPECT_FALSE(*now);
    // One announcement for set and one for clear; the two calls to current() add none.
    EXPECT_EQ(tools.calls("dbus-send").size(), 2u);
  }
}

// Having no proxy is a successful result that holds nullopt, not an error, so the call is asserted
// before its value is compared. A SOCKS entry alone in manual mode gives nullopt, because only
// httpProxy is looked at. The last case has a colon before the port, a form that set() does not
// write.
TEST(KdeProxy, CurrentIsTheHttpEntryInManualModeOnly) {
  struct Case {
    Keys keys;
    std::optional<ProxyEndpoint> current;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{{"ProxyType", "0"}, {"httpProxy", "http://127.0.0.1 7890"}}, std::nullopt},
      // Automatic configuration: the entries are not what KIO uses.
      {{{"ProxyType", "2"}, {"httpProxy", "http://127.0.0.1 7890"}}, std::nullopt},
      {{{"ProxyType", "1"}, {"socksProxy", "socks://127.0.0.1 7890"}}, std::nullopt},
      {{{"ProxyType", "1"}, {"httpProxy", "http://10.1.2.3:3128"}},
       ProxyEndpoint{"10.1.2.3", 3128}},
  };
  for (const auto& c : cases) {
    KdeToolStandIns tools;
    tools.put(c.keys);
    auto now = KdeSystemProxy(tools.tools()).current();
    ASSERT_TRUE(now) << now.error().debug();
    EXPECT_EQ(*now, c.current);
  }
}

TEST(KdeProxy, ToolFailuresAndLostWritesAreErrorsAndNothingIsAnnounced) {
  struct Case {
    const char* name;
    std::function<void(KdeToolStandIns&, KdeProxyTools&)> arrange;
    std::function<Status(KdeSystemProxy&)> act;
    AppError error;
  };
  const auto set = [](KdeSystemProxy& proxy) { return proxy.set("127.0.0.1", 7890); };
  const auto clear = [](KdeSystemProxy& proxy) { return proxy.clear(); };
  // The key in a message tells which step was reached: without a writer, clear fails on ProxyType,
  // and without a reader, set fails on NoProxyFor. The tool's name in the message is the last part
  // of its path, hence "kwriteconfig6" for the replaced one.
  const std::vector<Case> cases = {
      {"the config tool refuses a key",
       [](KdeToolStandIns& t, KdeProxyTools&) { t.refuse_writes("socksProxy"); }, set,
       AppError::internal("kwriteconfig5 (socksProxy) failed: cannot write socksProxy")},
      // What KConfig does when it cannot save: exit 0 all the same.
      {"the mode does not persist",
       [](KdeToolStandIns& t, KdeProxyTools&) { t.drop_writes("ProxyType"); }, set,
       AppError::internal("kioslaverc: proxy settings did not persist")},
      {"an entry does not persist on clear",
       [](KdeToolStandIns& t, KdeProxyTools&) {
         t.put(kSet7890);
         t.drop_writes("httpsProxy");
       },
       clear, AppError::internal("kioslaverc: proxy settings did not persist")},
      {"no kwriteconfig",
       [](KdeToolStandIns&, KdeProxyTools& tools) {
         tools.kwriteconfig = "/nonexistent/kwriteconfig6";
       },
       clear,
       AppError::io("kwriteconfig6 (ProxyType) could not be run: No such file or directory")},
      {"no kreadconfig",
       [](KdeToolStandIns&, KdeProxyTools& tools) {
         tools.kreadconfig = "/nonexistent/kreadconfig6";
       },
       set, AppError::io("kreadconfig6 (NoProxyFor) could not be run: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KdeToolStandIns stand_ins;
    KdeProxyTools tools = stand_ins.tools();
    // Arranging comes before the proxy is built, because a case may replace a path in tools.
    c.arrange(stand_ins, tools);
    KdeSystemProxy proxy(tools);
    auto done = c.act(proxy);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), c.error) << done.error().debug();
    EXPECT_TRUE(stand_ins.calls("dbus-send").empty());
  }
}

// By the time the announcement fails the settings are stored, so set() reports success and leaves
// only a warning. One and the same log line has to hold the level, the consequence and what
// dbus-send wrote to stderr.
TEST(KdeProxy, AnUnansweredAnnouncementIsLoggedAndTheChangeStillCounts) {
  KdeToolStandIns tools;
  tools.dbus_fails();
  KdeSystemProxy proxy(tools.tools());
  ScopedLogCapture logs;

  ASSERT_TRUE(proxy.set("127.0.0.1", 7890));
  EXPECT_EQ(tools.keys(), kSet7890);
  const auto lines = logs.lines();
  EXPECT_TRUE(std::ranges::any_of(lines, [](const std::string& line) {
    return line.starts_with("WARN") &&
           line.find("not told to re-read the proxy settings") != std::string::npos &&
           line.find("Failed to open connection") != std::string::npos;
  })) << ::testing::PrintToString(lines);
}

TEST(StaleProxyRecoveryKde, CrashWhileConnectedIsRepairedAtTheNextStart) {
  struct Case {
    const char* name;
    // What the user changed between the crash and the next start.
    Keys meanwhile;
    StaleProxyOutcome outcome;
    Keys after;
  };
  // The same state a normal clear leaves behind, loopback bypass included.
  const Keys cleared = {{"ProxyType", "0"},
                        {"httpProxy", ""},
                        {"httpsProxy", ""},
                        {"socksProxy", ""},
                        {"NoProxyFor", "localhost,127.0.0.1,::1"}};
  // Takes the base by value, so cleared and kSet7890 stay as they are; a change replaces a key or
  // adds one.
  const auto with = [](Keys keys, const Keys& changes) {
    for (const auto& [key, value] : changes) keys[key] = value;
    return keys;
  };
  const std::vector<Case> cases = {
      {"nothing: every entry still points at the dead port",
       {},
       StaleProxyOutcome::Cleared,
       cleared},
      {"mode none, entries still on the dead port",
       {{"ProxyType", "0"}},
       StaleProxyOutcome::Cleared,
       cleared},
      {"the user pointed HTTP elsewhere: only the other two go",
       {{"httpProxy", "http://127.0.0.1 3128"}},
       StaleProxyOutcome::Cleared,
       with(cleared, {{"ProxyType", "1"}, {"httpProxy", "http://127.0.0.1 3128"}})},
      {"the user's FTP proxy keeps manual mode",
       {{"ftpProxy", "ftp://10.0.0.1 2121"}},
       StaleProxyOutcome::Cleared,
       with(cleared, {{"ProxyType", "1"}, {"ftpProxy", "ftp://10.0.0.1 2121"}})},
      {"the user switched to a configuration script: the mode is theirs",
       {{"ProxyType", "2"}},
       StaleProxyOutcome::Cleared,
       with(cleared, {{"ProxyType", "2"}})},
      {"the user moved every entry elsewhere",
       {{"httpProxy", "http://127.0.0.1 3128"},
        {"httpsProxy", "http://127.0.0.1 3128"},
        {"socksProxy", "socks://127.0.0.1 3128"}},
       StaleProxyOutcome::LeftAlone,
       with(kSet7890, {{"httpProxy", "http://127.0.0.1 3128"},
                       {"httpsProxy", "http://127.0.0.1 3128"},
                       {"socksProxy", "socks://127.0.0.1 3128"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KdeToolStandIns tools;
    TempDir data;
    {
      // The run that dies: it sets the proxy and never clears it.
      RecordingSystemProxy dying(std::make_unique<KdeSystemProxy>(tools.tools()), data.path());
      ASSERT_TRUE(dying.set("127.0.0.1", 7890));
    }
    // Has to come after the first set(), which would otherwise overwrite what the user changed.
    tools.put(c.meanwhile);

    KdeSystemProxy next_start(tools.tools());
    auto outcome = recover_stale_system_proxy(next_start, data.path());
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, c.outcome);
    EXPECT_EQ(tools.keys(), c.after);
    // The record goes even when the settings were left alone, so a later start does not act on the
    // same crash again.
    EXPECT_FALSE(std::filesystem::exists(proxy_record_path(data.path())));
  }
}

// Debian's kwriteconfig5 and kreadconfig5 on a real kioslaverc in a private
// home; only the D-Bus announcement is a stand-in, so no bus is needed.
TEST(KdeProxyRealTools, KioslavercHoldsWhatKdesSettingsPageWould) {
  testing::IsolatedHome home;
  KdeToolStandIns stand_ins;
  const auto kioslaverc = home.home() / "config" / "kioslaverc";
  // Seeds an unrelated group, a bypass list and an FTP proxy, all of which have to survive both
  // set and clear.
  testing::write_text(kioslaverc,
                      "[Notification Messages]\nWarnOnLeaveSSLMode=false\n\n"
                      "[Proxy Settings]\nNoProxyFor=.corp.example\nftpProxy=ftp://10.0.0.1 2121\n");
  KdeProxyTools tools = linux_desktop::kde_proxy_tools(5);
  tools.dbus_send = stand_ins.dbus_send();
  KdeSystemProxy proxy(tools);

  auto set = proxy.set("127.0.0.1", 7890);
  ASSERT_TRUE(set) << set.error().debug();
  // The whole text is compared, so the other group must be unchanged to the byte. Keys come out
  // sorted by name within their group, whatever order they were written in.
  EXPECT_EQ(testing::read_text(kioslaverc),
            "[Notification Messages]\nWarnOnLeaveSSLMode=false\n\n"
            "[Proxy Settings]\n"
            "NoProxyFor=.corp.example,localhost,127.0.0.1,::1\n"
            "ProxyType=1\n"
            "ftpProxy=ftp://10.0.0.1 2121\n"
            "httpProxy=http://127.0.0.1 7890\n"
            "httpsProxy=http://127.0.0.1 7890\n"
            "socksProxy=socks://127.0.0.1 7890\n");
  auto now = proxy.current();
  ASSERT_TRUE(now) << now.error().debug();
  EXPECT_EQ(*now, (ProxyEndpoint{"127.0.0.1", 7890}));

  auto cleared = proxy.clear();
  ASSERT_TRUE(cleared) << cleared.error().debug();
  // Cleared entries stay in the file as "httpProxy=" with no value; they are not deleted.
  EXPECT_EQ(testing::read_text(kioslaverc),
            "[Notification Messages]\nWarnOnLeaveSSLMode=false\n\n"
            "[Proxy Settings]\n"
            "NoProxyFor=.corp.example,localhost,127.0.0.1,::1\n"
            "ProxyType=0\n"
            "ftpProxy=ftp://10.0.0.1 2121\n"
            "httpProxy=\n"
            "httpsProxy=\n"
            "socksProxy=\n");
  now = proxy.current();
  ASSERT_TRUE(now) << now.error().debug();
  EXPECT_FALSE(*now);
  EXPECT_EQ(stand_ins.calls("dbus-send"), (std::vector<std::string>{kAnnounce, kAnnounce}));
}

// XDG_CURRENT_DESKTOP may be a colon-separated list, so "ubuntu:GNOME" has to count as GNOME. The
// two KDE variables are pinned as well, so the session the tests run in cannot sway the choice.
TEST(SystemProxyFactory, TheDesktopSessionPicksTheBackend) {
  struct Case {
    const char* desktop;
    const char* backend;
    bool available;
  };
  const std::vector<Case> cases = {
      {"ubuntu:GNOME", "gsettings", true},
      {"KDE", "kioslaverc", true},
      {"XFCE", "none", false},
      {"", "none", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.desktop);
    testing::IsolatedHome home;
    ScopedEnv desktop("XDG_CURRENT_DESKTOP", c.desktop);
    ScopedEnv version("KDE_SESSION_VERSION", "5");
    ScopedEnv full_session("KDE_FULL_SESSION", std::nullopt);
    // Capturing starts before the factory call, since the backend line is logged while the proxy
    // is being made.
    ScopedLogCapture logs;

    // Through the recording and serialising wrappers, as the program gets it.
    auto proxy = make_system_proxy();
    EXPECT_EQ(proxy->backend_name(), c.backend);
    EXPECT_EQ(proxy->available(), c.available);
    EXPECT_TRUE(logs.contains(std::string("system proxy backend backend=") + c.backend))
        << ::testing::PrintToString(logs.lines());
    // Only the "none" backend goes on from here. Its set() has to fail, as the caller asked for
    // something that cannot be done, while clear() succeeds because there is nothing to undo.
    if (c.available) continue;
    auto set = proxy->set("127.0.0.1", 7890);
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error(), AppError::internal("no system proxy setting on this desktop"));
    EXPECT_TRUE(proxy->clear());
  }
}

}  // namespace
}  // namespace norvel::platform
