#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/unique_fd.hpp"
#include "state/app_error.hpp"

namespace norvel::platform {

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
  // it can never outlive the program. Spawn from a thread that lives as long
  // as the child should (a worker or a blocking-pool thread).
  bool die_with_parent = true;
};

// A spawned child process and the one owner of its reaping: whoever holds
// this object learns how the child ended, and nobody else waits for it.
// Not copyable. A child still running when the object goes away is sent
// SIGKILL and reaped by a background thread, so it never stays a zombie and
// the thread letting go never blocks.
class ChildProcess {
 public:
  static Result<ChildProcess> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const noexcept { return pid_; }
  // Nothing while it runs; its status once it has ended. The first call that
  // sees the end reaps the child and keeps the status, later calls give the
  // same status. An error when the check itself fails.
  Result<std::optional<ExitStatus>> try_wait();
  bool reaped() const noexcept { return status_.has_value(); }
  // SIGKILL, unless the child has been reaped already.
  void kill() noexcept;
  // SIGTERM (a request to shut down cleanly), unless reaped already.
  void terminate() noexcept;
  // A descriptor that turns readable once the child has ended (Linux: a
  // pidfd; macOS: a kqueue watching the exit), for waiting without a thread.
  // -1 when the system offers none or the child was reaped.
  int exit_descriptor() const noexcept { return exit_watch_.get(); }

 private:
  explicit ChildProcess(pid_t pid);
  void let_go() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  UniqueFd exit_watch_;
};

}  // namespace norvel::platform
