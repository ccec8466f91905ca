#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "state/expected.hpp"

namespace norvel::platform {

// One run of a command-line tool. The arguments go to the program as they
// are: no shell ever sees them.
struct ProcessRequest {
  // A path, or a bare name looked up in PATH.
  std::filesystem::path program;
  std::vector<std::string> args;
  // Bytes for standard input; without them the child reads /dev/null.
  std::optional<std::string> input;
  // The child (and everything it started) is killed when this passes.
  std::chrono::milliseconds limit = limits::kBlockingPlatformStep;
};

struct ProcessOutput {
  std::optional<int> exit_code;  // nothing when a signal ended the child
  int signal = 0;
  std::string out;
  std::string err;

  bool success() const { return exit_code == 0; }
};

struct ProcessError {
  enum class Stage { Start, Stdin, Wait, TimedOut };
  Stage stage = Stage::Start;
  // The system's error text, or for TimedOut the limit ("3s").
  std::string detail;
};

// Runs the program to its end (or to the limit) and collects both output
// streams. Blocks the calling thread.
Expected<ProcessOutput, ProcessError> run_process(const ProcessRequest& request);

// "3s", or "250ms" for a limit that is not whole seconds.
std::string describe_limit(std::chrono::milliseconds limit);

// Bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);
std::string_view trim_ascii(std::string_view text);
// What a failed tool said: its trimmed standard error, or when that is empty
// its trimmed standard output.
std::string failure_detail(const ProcessOutput& output);

}  // namespace norvel::platform
