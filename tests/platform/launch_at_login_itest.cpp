/*
 * Tests both ways of starting the program at login, the launchd agent and the XDG autostart entry,
 * by writing them into a private home and handing the result to independent readers. Python's
 * plistlib reads the plist, desktop-file-validate checks the entry and gio launches from it, while
 * a script that logs its arguments takes the place of launchctl. Both classes work out their file
 * from the environment, so the isolated home has to be set up before they are used. The awkward
 * folder name runs through both formats to show that the path comes back unchanged.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "platform/linux/autostart.hpp"
#include "platform/macos/launch_agent.hpp"
#include "platform/process_run.hpp"
#include "support/async_run.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using platform::linux_desktop::AutostartOptions;
using platform::linux_desktop::XdgAutostart;
using platform::macos::LaunchAgent;
using platform::macos::LaunchAgentOptions;
using testing::IsolatedHome;
using testing::read_text;
using testing::write_text;

// Characters that break naive XML, Desktop Entry quoting and shells alike.
const std::string kAwkwardDir = "My App & \"Co\" <x> $HOME 'q' `id`";

// A tool that cannot be run fails the test here and yields an empty result; a non-zero exit is
// left to the caller, who can print the tool's own stderr with it. EXPECT is used because ASSERT
// cannot return from a function that has a result.
platform::ProcessOutput run_tool(const std::string& program, std::vector<std::string> args) {
  auto ran = platform::run_process(
      {program, std::move(args), std::nullopt, std::chrono::milliseconds(30000)});
  EXPECT_TRUE(ran) << program;
  return ran ? *ran : platform::ProcessOutput{};
}

// Debian's interpreter: a version manager's shim in PATH can take seconds to
// start on a loaded machine.
std::string system_python() {
  return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3";
}

void make_executable(const std::filesystem::path& path, const std::string& script) {
  write_text(path, script);
  ::chmod(path.c_str(), 0755);
}

TEST(LaunchAgent, PlistParsesWithARealParserAndGivesThePathBack) {
  IsolatedHome home;
  const std::string program =
      "/Applications/" + kAwkwardDir + "/Norvel.app/Contents/MacOS/norvel-desktop";
  // Neither the launchctl path nor the program exists: registering writes the file and needs
  // neither of them.
  LaunchAgent agent({home.home() / "no-launchctl", std::chrono::milliseconds(3000), program});
  ASSERT_TRUE(agent.enable());

  const auto file = home.home() / "Library/LaunchAgents/com.norvel.desktop.plist";
  ASSERT_EQ(*agent.registration_file(), file);
  // Turning the plist into JSON compares values and not text, so any correct escaping of the
  // ampersand, angle brackets and quotes passes, but a changed path does not.
  auto parsed = run_tool(system_python(), {"-c",
                                           "import json, plistlib, sys\n"
                                           "with open(sys.argv[1], 'rb') as f:\n"
                                           "    print(json.dumps(plistlib.load(f)))\n",
                                           file.string()});
  ASSERT_TRUE(parsed.success()) << parsed.err;
  EXPECT_EQ(nlohmann::json::parse(parsed.out),
            (nlohmann::json{{"Label", "com.norvel.desktop"},
                            {"ProgramArguments", {program, "--silent"}},
                            {"RunAtLoad", true},
                            {"KeepAlive", false}}));
  EXPECT_EQ(::access(file.c_str(), F_OK), 0);
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  // 022 masks the write bits of group and others: 0644 & 022 is 0, while 0664 & 022 leaves 020 and
  // would fail.
  EXPECT_EQ(info.st_mode & 022, 0u) << "launchd refuses agents others may write";
}

TEST(LaunchAgent, PlainPathsKeepTheFixedLayout) {
  auto plist = platform::macos::launch_agent_plist("com.norvel.desktop",
                                                   "/Applications/Norvel.app/Contents/MacOS/n");
  ASSERT_TRUE(plist);
  EXPECT_EQ(*plist,
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "    <key>Label</key><string>com.norvel.desktop</string>\n"
            "    <key>ProgramArguments</key>\n"
            "    <array>\n"
            "        <string>/Applications/Norvel.app/Contents/MacOS/n</string>\n"
            "        <string>--silent</string>\n"
            "    </array>\n"
            "    <key>RunAtLoad</key><true/>\n"
            "    <key>KeepAlive</key><false/>\n"
            "</dict>\n"
            "</plist>\n");
  // XML 1.0 has no way to hold the character 0x01, not even escaped, so no plist is produced. The
  // literal is split because "\x01b" would be read as a single hex escape.
  EXPECT_FALSE(platform::macos::launch_agent_plist("l", std::string("/a\x01"
                                                                    "b")));
}

// launchctl is asked to load on every registration and to unload only when
// there is something to remove; what it answers does not matter.
TEST(LaunchAgent, DrivesLaunchctlAndIgnoresItsAnswers) {
  IsolatedHome home;
  const auto log = home.home() / "launchctl.log";
  const auto launchctl = home.home() / "launchctl";
  make_executable(launchctl, "#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '" + log.string() +
                                 "'\n"
                                 "echo 'Load failed: 5: Input/output error' >&2\nexit 0\n");
  LaunchAgent agent({launchctl, std::chrono::milliseconds(3000), "/Applications/N.app/n"});
  const auto file = *agent.registration_file();

  ASSERT_TRUE(agent.disable());
  EXPECT_FALSE(std::filesystem::exists(log)) << "nothing to remove, nothing to run";
  // Enabling twice loads twice, even though the second call has the same content to register.
  ASSERT_TRUE(agent.enable());
  ASSERT_TRUE(agent.enable());
  ASSERT_TRUE(agent.disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  const std::string f = file.string();
  EXPECT_EQ(read_text(log), "load|" + f + "\nload|" + f + "\nunload|" + f + "\n");

  // A launchctl that cannot be started at all is ignored in the same way.
  LaunchAgent missing_tool({home.home() / "absent", std::chrono::milliseconds(3000), "/n"});
  EXPECT_TRUE(missing_tool.enable());
  EXPECT_TRUE(missing_tool.disable());
}

TEST(LaunchAgent, FailuresAreReported) {
  IsolatedHome home;
  LaunchAgent agent({home.home() / "absent", std::chrono::milliseconds(3000), "/n"});
  const auto file = *agent.registration_file();
  // Something that is not a file where the agent should be.
  std::filesystem::create_directories(file / "blocked");
  // A folder with something in it stands at the agent's path, so a file can neither take its place
  // nor be removed there, and both calls have to report an I/O error.
  EXPECT_EQ(agent.enable().error().kind(), AppError::Kind::Io);
  EXPECT_EQ(agent.disable().error().kind(), AppError::Kind::Io);

  // The agent built earlier now fails differently, so the path is worked out on each call and not
  // kept from construction.
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(agent.enable().error(), AppError::internal("HOME not set"));
  EXPECT_EQ(agent.disable().error(), AppError::internal("HOME not set"));
}

TEST(DesktopExecLine, QuotesAndEscapesLikeTheFormatSays) {
  struct Case {
    std::vector<std::string> argv;
    std::optional<std::string> line;
  };
  // Two layers of escaping apply. Inside quotes a backslash goes before a quote, dollar, backtick
  // or backslash, and then the string value doubles each backslash: one backslash in the path
  // becomes two, then four in the line. A percent sign is doubled without needing quotes, and an
  // empty argument is written as "". A program path with "=" and a control character such as the
  // bell give no line at all.
  const std::vector<Case> cases = {
      {{"/usr/bin/norvel", "--silent"}, "/usr/bin/norvel --silent"},
      {{"/opt/My App & \"Co\"/bin/client", "--minimized"},
       R"("/opt/My App & \\"Co\\"/bin/client" --minimized)"},
      {{"/opt/a$b`c`/x"}, R"("/opt/a\\$b\\`c\\`/x")"},
      {{"/opt/x\\y"}, R"("/opt/x\\\\y")"},
      {{"/opt/100%/n", "--label", "100%"}, "/opt/100%%/n --label 100%%"},
      {{"/opt/tab\there"}, R"("/opt/tab\there")"},
      {{"/opt/n", ""}, R"(/opt/n "")"},
      {{"/opt/a=b/n"}, std::nullopt},
      {{std::string("/opt/bell\a/n")}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argv.front());
    EXPECT_EQ(platform::linux_desktop::desktop_exec_line(c.argv), c.line);
  }
}

// The written entry passes the validator, and a real launcher starts the
// right program with --silent from it.
TEST(XdgAutostart, EntryValidatesAndLaunchesThePathUnchanged) {
  IsolatedHome home;
  const auto program = home.home() / kAwkwardDir / "bin" / "norvel-desktop";
  const auto argv_log = home.home() / "argv.log";
  std::filesystem::create_directories(program.parent_path());
  // The program records its own path and each argument on a line of its own, so a path split at a
  // blank would show. The log's place comes through the environment, which the launched program
  // inherits.
  make_executable(program, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > \"$NORVEL_ARGV_LOG\"\n");
  testing::ScopedEnv log_env("NORVEL_ARGV_LOG", argv_log.string());
  testing::ScopedEnv no_display("DISPLAY", std::nullopt);

  XdgAutostart autostart(AutostartOptions{program.string()});
  ASSERT_TRUE(autostart.enable());
  const auto file = home.home() / "config/autostart/com.norvel.desktop.desktop";
  ASSERT_EQ(*autostart.registration_file(), file);

  auto validated = run_tool("desktop-file-validate", {file.string()});
  EXPECT_TRUE(validated.success()) << validated.out << validated.err;
  EXPECT_EQ(validated.out, "");
  // A percent sign is written as a field-code escape; the validator agrees.
  // (GLib's loader looks the program up before it undoes that escape, so it
  // cannot start a program whose path holds one, however it is written.)
  {
    XdgAutostart percent(AutostartOptions{(home.home() / "100% sure/n").string()});
    ASSERT_TRUE(percent.enable());
    EXPECT_NE(read_text(file).find("Exec=\"" + home.home().string() + "/100%% sure/n\" --silent"),
              std::string::npos)
        << read_text(file);
    auto checked = run_tool("desktop-file-validate", {file.string()});
    EXPECT_TRUE(checked.success()) << checked.out << checked.err;
    // Both objects write the same file, so the entry for the real program has to be put back
    // before gio launches from it.
    ASSERT_TRUE(autostart.enable());
  }

  auto launched = run_tool("gio", {"launch", file.string()});
  ASSERT_TRUE(launched.success()) << launched.err;
  // The launcher may return before the program has written its log, hence the polling.
  ASSERT_TRUE(testing::eventually([&] { return !read_text(argv_log).empty(); }));
  EXPECT_EQ(read_text(argv_log), program.string() + "\n--silent\n");

  ASSERT_TRUE(autostart.disable());
  EXPECT_FALSE(std::filesystem::exists(file));
  // Disabling with no entry left is a success, so callers need not check first.
  EXPECT_TRUE(autostart.disable());
}

// At start the entry is made to match the switch: written when missing or
// when it names a program that has since moved, left alone when it is right.
TEST(XdgAutostart, EnsuringRewritesOnlyAMissingOrStaleEntry) {
  IsolatedHome home;
  const auto file = home.home() / "config/autostart/com.norvel.desktop.desktop";
  XdgAutostart installed(AutostartOptions{"/usr/lib/norvel-desktop/norvel-desktop"});
  ASSERT_TRUE(platform::ensure_launch_at_login(installed));
  const auto first = read_text(file);
  EXPECT_NE(first.find("Exec=/usr/lib/norvel-desktop/norvel-desktop --silent\n"), std::string::npos)
      << first;

  // Up to date: not written again.
  EXPECT_EQ(first, *installed.registration_text());
  // A rewrite would leave identical text, so only the modification time can show that the file was
  // left alone.
  const auto before = std::filesystem::last_write_time(file);
  ASSERT_TRUE(platform::ensure_launch_at_login(installed));
  EXPECT_EQ(std::filesystem::last_write_time(file), before);

  // Another program path but the same file: the stored text no longer equals what this object
  // would write, so it is replaced.
  XdgAutostart moved(AutostartOptions{"/opt/elsewhere/norvel-desktop"});
  ASSERT_TRUE(platform::ensure_launch_at_login(moved));
  EXPECT_NE(read_text(file).find("Exec=/opt/elsewhere/norvel-desktop --silent\n"),
            std::string::npos);
}

TEST(XdgAutostart, FollowsXdgConfigHomeAndNeedsAHome) {
  IsolatedHome home;
  XdgAutostart autostart(AutostartOptions{"/n"});
  {
    // The XDG rules say a relative path here is to be ignored, so the entry falls back to .config
    // under HOME.
    testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(*autostart.registration_file(),
              home.home() / ".config/autostart/com.norvel.desktop.desktop");
  }
  // With both variables gone there is no folder to fall back on, and enable and disable report it
  // instead of using a path relative to the working directory.
  testing::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  testing::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(autostart.enable().error(), AppError::internal("HOME not set"));
  EXPECT_EQ(autostart.disable().error(), AppError::internal("HOME not set"));
}

}  // namespace
}  // namespace norvel
