#pragma once

#include <sys/types.h>

#include <functional>
#include <vector>

namespace norvel::testing {

// A copy of the test process standing in for the running program. `body`
// sets things up and calls `report` with the engine's pid (or -1); `report`
// never returns, so everything the body made stays alive until the program
// is killed.
struct ForkedProgram {
  pid_t program = -1;
  pid_t engine = -1;
};
using ReportEngine = std::function<void(pid_t engine)>;
ForkedProgram fork_program(const std::function<void(const ReportEngine& report)>& body);

// Ends the program the hard way (SIGKILL) and reaps it.
void kill_program(pid_t program);

// Waits up to five seconds for a process to be gone; true when it is.
bool wait_until_gone(pid_t pid);

// Children of this process that have ended but were never reaped (Linux,
// read from /proc).
std::vector<pid_t> zombie_children();

}  // namespace norvel::testing
