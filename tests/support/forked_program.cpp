/*
 * Forks copies of the test process that play the running program, and finds out through /proc what
 * became of processes. The child reports its engine's pid through a pipe and then sleeps, so a
 * test can kill it abruptly and see what is left behind.
 */
#include "support/forked_program.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>

#include "support/async_run.hpp"

namespace norvel::testing {

ForkedProgram fork_program(const std::function<void(const ReportEngine& report)>& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    const int out = report[1];
    // After writing the pid the child pauses forever, which keeps the body's objects from being
    // destroyed.
    body([out](pid_t engine) {
      [[maybe_unused]] auto n = ::write(out, &engine, sizeof engine);
      while (true) ::pause();
    });
    pid_t none = -1;  // the body returned without reporting
    [[maybe_unused]] auto n = ::write(out, &none, sizeof none);
    ::_exit(1);
  }
  ::close(report[1]);
  ForkedProgram forked{program, -1};
  // A child that ends without writing gives a short read once the pipe has no writer left, and the
  // engine counts as unknown, -1.
  if (program > 0 &&
      ::read(report[0], &forked.engine, sizeof forked.engine) != sizeof forked.engine) {
    forked.engine = -1;
  }
  ::close(report[0]);
  return forked;
}

void kill_program(pid_t program) {
  // A pid of 0 or -1 would make kill signal a whole group or every process it can reach.
  if (program <= 0) return;
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

bool wait_until_gone(pid_t pid) {
  return eventually([pid] { return !process_alive(pid); }, std::chrono::seconds(5));
}

std::vector<pid_t> zombie_children() {
  std::vector<pid_t> zombies;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses.
    const auto stat = read_text(entry.path() / "stat");
    // Searches for the last parenthesis: in "7 (a) b) Z 1" the state follows the second one.
    const auto after_name = stat.rfind(')');
    if (after_name == std::string::npos) continue;
    std::istringstream fields(stat.substr(after_name + 1));
    char state = 0;
    pid_t parent = 0;
    if (fields >> state >> parent && state == 'Z' && parent == ::getpid()) {
      zombies.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return zombies;
}

}  // namespace norvel::testing
