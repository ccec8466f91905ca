#include "support/forked_program.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/async_run.hpp"

namespace norvel::testing {

ForkedProgram fork_program(const std::function<void(const ReportEngine& report)>& body) {
  int report[2];
  if (::pipe(report) != 0) return {};
  pid_t program = ::fork();
  if (program == 0) {
    ::close(report[0]);
    const int out = report[1];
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
  if (program > 0 &&
      ::read(report[0], &forked.engine, sizeof forked.engine) != sizeof forked.engine) {
    forked.engine = -1;
  }
  ::close(report[0]);
  return forked;
}

void kill_program(pid_t program) {
  if (program <= 0) return;
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
}

bool wait_until_gone(pid_t pid) {
  for (int i = 0; i < 500 && process_alive(pid); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !process_alive(pid);
}

}  // namespace norvel::testing
