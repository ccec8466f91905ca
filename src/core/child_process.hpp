#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "state/app_error.hpp"

namespace norvel {

// How a child ended, printed the way logs show it: "exit status: 1" or
// "signal: 9 (SIGKILL)".
struct ExitStatus {
  int raw = 0;  // as waitpid reports it
  std::string text() const;
};

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Output is appended to these files (created 0666 before the umask);
  // a file that cannot be opened is replaced by the null device.
  std::optional<std::filesystem::path> stdout_path;
  std::optional<std::filesystem::path> stderr_path;
  // Linux: the child is killed when the thread that spawned it goes away, so
  // it can never outlive the program.
  bool die_with_parent = true;
};

// A spawned child process. Not copyable; the owner decides when to kill and
// reap it. A child still unreaped at destruction is sent SIGKILL.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Nothing while it runs; its status once it has exited (reaping it).
  // An error when the check itself fails.
  Result<std::optional<ExitStatus>> try_wait();
  bool reaped() const noexcept { return reaped_; }
  void kill() noexcept;

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  bool reaped_ = false;
};

}  // namespace norvel
