/*
 * Checks the log files by what ends up in them: the boot marks, the diagnostic lines, the filtered
 * application log and the append-only file beneath such logs. Tests that need a fresh logging
 * pipeline or boot clock run their body in a forked child and read the files from the parent once
 * the child has exited. Each of those tests works in an IsolatedHome, set up before the fork so
 * that parent and child see the same directories. The filter syntax and the text helpers are
 * checked directly in the test process.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "boot_log/append_file.hpp"
#include "boot_log/log.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::IsolatedHome;
using testing::read_text;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // The final newline yields no extra empty entry, so "a\nb\n" gives two lines and the size is the
  // number of lines written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Runs `body` in a child process, as one start of the program would: the
// logging pipeline and the boot clock are per process.
void run_as_process(const std::function<void()>& body) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child must never return into the test runner, or it would go on to run the remaining tests
  // as well. _exit also skips static destructors and exit handlers, so the body has to get its
  // output into the files before it returns.
  if (pid == 0) {
    body();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The exit code means something only after a normal exit; a child killed by a signal fails on
  // the first half.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST(LogFilter, Syntax) {
  struct Case {
    const char* directives;
    const char* target;
    LogLevel level;
    bool enabled;
  };
  // A bare level is the default for targets that no directive names. Otherwise the longest
  // matching path wins, wherever it stands in the list: under "a=trace,a::b=error" the target
  // a::b::c is held to error, and swapping the two directives changes nothing. A path matches only
  // up to a "::" boundary, so a::bc falls under a and not a::b. Blanks around the parts and letter
  // case do not count.
  const std::vector<Case> cases = {
      {"info,norvel_desktop_shell_lib=debug", "norvel_desktop_shell_lib::core::runtime",
       LogLevel::Debug, true},
      {"info,norvel_desktop_shell_lib=debug", "norvel_desktop_shell_lib", LogLevel::Debug, true},
      {"info,norvel_desktop_shell_lib=debug", "norvel_desktop_shell_lib_x", LogLevel::Debug, false},
      {"info,norvel_desktop_shell_lib=debug", "qt", LogLevel::Debug, false},
      {"info,norvel_desktop_shell_lib=debug", "qt", LogLevel::Info, true},
      {"warn", "norvel_desktop_shell_lib::ipc", LogLevel::Info, false},
      {"warn", "norvel_desktop_shell_lib::ipc", LogLevel::Warn, true},
      {"a=trace,a::b=error", "a::b::c", LogLevel::Warn, false},
      {"a=trace,a::b=error", "a::bc", LogLevel::Trace, true},
      {"a::b=error,a=trace", "a::b", LogLevel::Warn, false},
      {"debug,a=off", "a::x", LogLevel::Error, false},
      {" INFO , a = Debug ", "a", LogLevel::Debug, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.directives) + " / " + c.target);
    auto filter = LogFilter::parse(c.directives);
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->enabled(c.target, c.level), c.enabled);
  }
  // One bad directive rejects the whole string: no directive at all, an unknown level, a missing
  // target, a blank inside a target, and a lone comma.
  for (const char* bad : {"", "a=loud", "=info", "a b=info", ","}) {
    EXPECT_FALSE(LogFilter::parse(bad)) << bad;
  }
}

// The default is judged by its effect: debug passes for the program's own targets and is refused
// for others. Nothing of the bad value is kept.
TEST(LogFilter, UnparsableVariableFallsBackToDefault) {
  testing::ScopedEnv env("NORVEL_LOG", "a=loud");
  auto filter = LogFilter::from_env("NORVEL_LOG");
  EXPECT_TRUE(filter.enabled("norvel_desktop_shell_lib::x", LogLevel::Debug));
  EXPECT_FALSE(filter.enabled("other", LogLevel::Debug));
}

TEST(BootLog, HoldsOnlyTheLatestStartWhileDiagnosticsAccumulate) {
  IsolatedHome home;
  auto start = [](const char* run) {
    return [run] {
      // Written before the reset on purpose: the line of the first run has to survive the second
      // run's reset_boot_log().
      diag_line(std::string("run ") + run);
      reset_boot_log();
      boot_mark("run_entered");
      boot_mark(std::string("setup_done_") + run);
    };
  };
  run_as_process(start("one"));
  run_as_process(start("two"));

  auto boot = lines_of(read_text(home.log_dir() / "boot.log"));
  ASSERT_EQ(boot.size(), 2u);
  // The first mark reads exactly 0 in the second process too, so the clock does not carry over
  // from the first. Later marks hold a varying time, and only their tail is compared.
  EXPECT_EQ(boot[0], "0\tnative\trun_entered");
  EXPECT_TRUE(boot[1].ends_with("\tnative\tsetup_done_two")) << boot[1];

  auto diag = lines_of(read_text(home.log_dir() / "diagnostic.log"));
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_TRUE(diag[0].ends_with("\trun one"));
  EXPECT_TRUE(diag[1].ends_with("\trun two"));
}

TEST(DiagLine, OneLinePerCallWithBreaksAsSpaces) {
  IsolatedHome home;
  // The page's boot marks too: a label cannot forge a mark of its own.
  boot_mark_ui("ui_mounted\r\n0\tnative\tsetup_done");
  auto boot = lines_of(read_text(home.log_dir() / "boot.log"));
  ASSERT_EQ(boot.size(), 1u);
  // The \r and the \n each become one space, which gives the two blanks. Tabs in the label are
  // kept, but the source column ahead of them still says ui.
  EXPECT_TRUE(boot[0].ends_with("\tui\tui_mounted  0\tnative\tsetup_done")) << boot[0];

  diag_line("startup keyring_error=Io(\"locked\")\r\nsecond\nthird");
  auto text = read_text(home.log_dir() / "diagnostic.log");
  auto lines = lines_of(text);
  ASSERT_EQ(lines.size(), 1u);
  // The time in front varies, so the line is checked from both ends. "\r\n" turns into two spaces
  // and a lone "\n" into one, while the quotes pass through unchanged.
  const std::string expected_tail = "\tpid=" + std::to_string(::getpid()) +
                                    "\tstartup keyring_error=Io(\"locked\")  second third";
  EXPECT_TRUE(lines[0].starts_with("ts_ms=")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(expected_tail)) << lines[0];
  EXPECT_EQ(text.back(), '\n');
}

TEST(DiagLine, MissingLogDirectoryIsSilentlySkipped) {
  IsolatedHome home;
  // A plain file sits where a directory is needed, so log_dir() has nothing to return. The two
  // calls after it pass simply by returning without an exception.
  testing::write_text(home.home() / "state", "a file, not a folder");
  EXPECT_FALSE(log_dir());
  diag_line("nowhere to go");
  boot_mark("nowhere");
}

TEST(AppLog, FilterFromEnvironmentDecidesWhatReachesTheFile) {
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> expected;  // messages present, in order
  };
  const std::vector<Case> cases = {
      {"warn", {"warn-event", "error-event"}},
      {std::nullopt, {"debug-event", "info-event", "warn-event", "error-event", "foreign-info"}},
  };
  for (const auto& c : cases) {
    IsolatedHome home;
    testing::ScopedEnv env("NORVEL_LOG", c.filter);
    // Colour codes would land between the parts of a line and break the plain text searches below.
    testing::ScopedEnv colour("NO_COLOR", "1");
    run_as_process([] {
      // The session ends with the body, before the child's _exit, which would run no destructor
      // for it.
      auto session = install_logging();
      const Logger log{"core::runtime"};
      log.trace("trace-event");
      log.debug("debug-event", {{"node", "a b"}});
      log.info("info-event");
      log.warn("warn-event", {{"e", "Io(\"x\")"}});
      log.error("error-event");
      log_event("hyper::client", LogLevel::Debug, "foreign-debug");
      log_event("hyper::client", LogLevel::Info, "foreign-info");
    });
    auto text = read_text(home.log_dir() / "app.log");
    std::vector<std::string> present;
    for (const auto& line : lines_of(text)) {
      for (const char* m : {"trace-event", "debug-event", "info-event", "warn-event", "error-event",
                            "foreign-debug", "foreign-info"}) {
        // The leading ": " ties the match to the start of the message, after the target. Names are
        // collected in file order, so the comparison also catches swapped and repeated lines.
        if (line.find(std::string(": ") + m) != std::string::npos) present.push_back(m);
      }
    }
    EXPECT_EQ(present, c.expected) << text;
    if (!c.filter) {
      // The logger's short target appears with the library prefix in front, and a field value
      // containing a blank is quoted.
      EXPECT_NE(text.find("norvel_desktop_shell_lib::core::runtime: debug-event node=\"a b\""),
                std::string::npos)
          << text;
    }
  }
}

// Each level appears whole in its column, in the logging facility's upper-case
// words; none is cut to fit five letters.
TEST(AppLog, LevelsPrintWhole) {
  IsolatedHome home;
  testing::ScopedEnv env("NORVEL_LOG", "trace");
  testing::ScopedEnv colour("NO_COLOR", "1");
  struct Case {
    LogLevel level;
    const char* message;
    const char* column;
  };
  const std::vector<Case> cases = {
      {LogLevel::Trace, "trace-event", "TRACE"}, {LogLevel::Debug, "debug-event", "DEBUG"},
      {LogLevel::Info, "info-event", "INFO "},   {LogLevel::Warn, "warn-event", "WARN "},
      {LogLevel::Error, "error-event", "ERROR"},
  };
  run_as_process([&cases] {
    auto session = install_logging();
    const Logger log{"core::runtime"};
    for (const auto& c : cases) log.log(c.level, c.message);
  });
  const auto text = read_text(home.log_dir() / "app.log");
  for (const auto& c : cases) {
    // "Z " is the end of the timestamp. The column is five wide, so INFO and WARN carry one blank
    // of padding and are followed by two blanks in all, while TRACE, DEBUG and ERROR fill it.
    const std::string expected =
        std::string("Z ") + c.column + " norvel_desktop_shell_lib::core::runtime: " + c.message;
    EXPECT_NE(text.find(expected), std::string::npos) << expected << "\n" << text;
  }
}

TEST(AppendFile, StaysOpenAndReopensOnlyWhenTheFileOrItsDirectoryGoes) {
  testing::TempDir root;
  // Shared with both callables, so the test can move the directory under a file that is already
  // open. The first callable only names the directory; the second also creates it.
  auto dir = std::make_shared<std::filesystem::path>(root.path() / "first");
  AppendFile file(
      "diagnostic.log", [dir] { return std::optional(*dir); },
      [dir]() -> std::optional<std::filesystem::path> {
        std::filesystem::create_directories(*dir);
        return *dir;
      });

  file.append("one\n");
  file.append("two\n");
  EXPECT_EQ(read_text(root.path() / "first/diagnostic.log"), "one\ntwo\n")
      << "each line is in the file when the call returns";
  EXPECT_EQ(file.opens(), 1);

  std::filesystem::remove(root.path() / "first/diagnostic.log");
  // An open descriptor would go on accepting writes to the deleted file, and the line would be
  // lost without an error. The append has to notice that the path is gone and open a new file,
  // which then holds this line alone.
  file.append("three\n");
  EXPECT_EQ(read_text(root.path() / "first/diagnostic.log"), "three\n");
  EXPECT_EQ(file.opens(), 2);

  *dir = root.path() / "second";
  // The new directory does not exist yet, so this append has to create it as well as leave the old
  // file.
  file.append("four\n");
  EXPECT_EQ(read_text(root.path() / "second/diagnostic.log"), "four\n");
  EXPECT_EQ(file.opens(), 3);
}

TEST(AppendFile, LinesFromManyThreadsStayWhole) {
  testing::TempDir root;
  const auto dir = root.path();
  AppendFile file(
      "diagnostic.log", [dir] { return std::optional(dir); }, [dir] { return std::optional(dir); });
  constexpr int kThreads = 4;
  constexpr int kLines = 300;
  {
    // The threads join when this vector goes out of scope, so the file is read only after the last
    // append.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&file, t] {
        for (int i = 0; i < kLines; ++i) {
          file.append("thread=" + std::to_string(t) + std::string(100, '.') + "\n");
        }
      });
    }
  }
  const auto lines = lines_of(read_text(dir / "diagnostic.log"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  for (const auto& line : lines) {
    // "thread=" is 7 characters, the thread number 1 and the dots 100, with the newline already
    // stripped. The sum holds only while kThreads is at most 10.
    EXPECT_EQ(line.size(), 108u) << line;
    EXPECT_TRUE(line.starts_with("thread=")) << line;
  }
}

TEST(DebugOptional, PrintsNoneOrSome) {
  EXPECT_EQ(debug_optional(std::optional<std::string>{}), "None");
  // Text is quoted and its inner quotes are escaped, whereas a number is printed bare.
  EXPECT_EQ(debug_optional(std::optional<std::string>{"HK \"1\""}), R"(Some("HK \"1\""))");
  EXPECT_EQ(debug_optional(std::optional<std::uint32_t>{123}), "Some(123)");
}

}  // namespace
}  // namespace norvel
