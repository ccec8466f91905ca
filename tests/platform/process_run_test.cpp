/*
 * Runs real programs such as printf, cat and the shell through run_process and checks both sides
 * of what comes back: output with an exit code or signal once the program has ended, or an error
 * naming the stage that failed. The time limit is also checked against a process the program
 * itself started, and the last test covers turning raw output bytes into readable text.
 */
#include "platform/process_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>

#include "support/async_run.hpp"
#include "support/temp_env.hpp"

namespace norvel::platform {
namespace {

using namespace std::chrono_literals;
using Stage = ProcessError::Stage;

TEST(ProcessRun, ArgumentsReachTheProgramUntouched) {
  // Looked up in PATH; nothing in the arguments is interpreted by a shell.
  const std::vector<std::string> args = {"%s|\n", "a b", "$(id)", "'q'\"", ";", "*", ""};
  auto run = run_process({"printf", args, std::nullopt, 5s});
  ASSERT_TRUE(run) << run.error().detail;
  EXPECT_EQ(run->out, "a b|\n$(id)|\n'q'\"|\n;|\n*|\n|\n");
  EXPECT_TRUE(run->success());
}

TEST(ProcessRun, OutcomeTable) {
  // The length is given because the literal holds a zero byte: without it the string would stop
  // after "in" instead of keeping all 7 bytes.
  const std::string binary("in\0put\xff", 7);
  const std::string large(1 << 20, 'x');  // well past a pipe's buffer
  struct Case {
    const char* name;
    ProcessRequest request;
    std::optional<int> exit_code;
    int signal;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"both streams and the exit code",
       {"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, std::nullopt, 5s},
       3,
       0,
       "out\n",
       "err\n"},
      {"ended by a signal",
       {"/bin/sh", {"-c", "kill -TERM $$"}, std::nullopt, 5s},
       std::nullopt,
       SIGTERM,
       "",
       ""},
      {"binary standard input comes back unchanged",
       {"/bin/cat", {}, binary, 5s},
       0,
       0,
       binary,
       ""},
      {"large input and output at once do not deadlock",
       {"/bin/cat", {}, large, 10s},
       0,
       0,
       large,
       ""},
      {"no input: reads an empty stream, never the terminal",
       {"/bin/sh", {"-c", "cat; echo done"}, std::nullopt, 5s},
       0,
       0,
       "done\n",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_process(c.request);
    ASSERT_TRUE(run) << run.error().detail;
    EXPECT_EQ(run->exit_code, c.exit_code);
    EXPECT_EQ(run->signal, c.signal);
    EXPECT_EQ(run->out, c.out);
    EXPECT_EQ(run->err, c.err);
  }
}

TEST(ProcessRun, FailureTable) {
  // More than a pipe takes in by default, so the write cannot finish before /bin/true is gone. A
  // short input could fit in the pipe and no error would show.
  const std::string large(1 << 20, 'x');
  struct Case {
    const char* name;
    ProcessRequest request;
    Stage stage;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {"missing program",
       {"/nonexistent/tool", {}, std::nullopt, 5s},
       Stage::Start,
       "No such file or directory"},
      {"missing from PATH",
       {"norvel-no-such-tool", {}, std::nullopt, 5s},
       Stage::Start,
       "No such file or directory"},
      {"never ends",
       {"/bin/sh", {"-c", "sleep 30"}, std::nullopt, 200ms},
       Stage::TimedOut,
       "200ms"},
      {"closes its outputs and lingers",
       {"/bin/sh", {"-c", "exec >/dev/null 2>&1; sleep 30"}, std::nullopt, 200ms},
       Stage::TimedOut,
       "200ms"},
      // Must come back as an error: a SIGPIPE would end the test process.
      {"exits without reading its input",
       {"/bin/true", {}, large, 5s},
       Stage::Stdin,
       "Broken pipe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = run_process(c.request);
    ASSERT_FALSE(run);
    EXPECT_EQ(run.error().stage, c.stage);
    EXPECT_EQ(run.error().detail, c.detail);
  }
}

// A missing /proc entry means gone, and so does a zombie (Z): it is dead but not yet collected,
// and this test is not its parent and cannot wait for it.
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The name in parentheses may itself hold spaces or brackets, so the last one counts: in "42
  // (sleep) S 1" two places past it is "S".
  auto state = line.substr(line.rfind(')') + 2, 1);
  return state == "Z" || state == "X";
}

TEST(ProcessRun, TimeLimitKillsWhatTheToolStarted) {
  testing::TempDir dir;
  const auto pid_file = dir.path() / "pid";
  // The word "sh" fills $0, so the path arrives as $1. The wait keeps the shell alive past the
  // limit, and $! is the pid of its background sleep.
  auto run = run_process({"/bin/sh",
                          {"-c", "sleep 30 & echo $! > \"$1\"; wait", "sh", pid_file.string()},
                          std::nullopt,
                          300ms});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error().stage, Stage::TimedOut);

  const pid_t grandchild = std::stoi(testing::read_text(pid_file));
  // SIGKILL is delivered asynchronously; give it ample time, never a tight bound.
  EXPECT_TRUE(testing::eventually([grandchild] { return process_gone(grandchild); }));
}

TEST(ProcessOutputText, LossyDecodingAndFailureDetail) {
  const std::string r = "\xEF\xBF\xBD";
  // A valid sequence cut short becomes one replacement character. In the last two rows no byte
  // begins a valid sequence, so each is replaced on its own: three bytes give three marks.
  const std::vector<std::pair<std::string, std::string>> decoding = {
      {"plain", "plain"},
      {"euro \xE2\x82\xAC ok", "euro \xE2\x82\xAC ok"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"cut \xE2\x82", "cut " + r},
      {"\xED\xA0\x80", r + r + r},  // a surrogate is not UTF-8
      {"\xC0\xAF", r + r},          // nor an overlong form
  };
  for (const auto& [in, out] : decoding) EXPECT_EQ(utf8_lossy(in), out) << in;

  // Standard error is only white space here, so the trimmed standard output is used instead.
  ProcessOutput output;
  output.out = "  from stdout\n";
  output.err = " \n\t";
  EXPECT_EQ(failure_detail(output), "from stdout");
  output.err = "\n  from stderr \xFF\n";
  EXPECT_EQ(failure_detail(output), "from stderr " + r);
}

}  // namespace
}  // namespace norvel::platform
