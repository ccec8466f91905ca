/*
 * Starts a program as a child process, polls for its end and kills it when its owner goes away.
 * spawn prepares arguments and output files, forks, and learns through a pipe whether exec worked,
 * so a program that can't be started is an error and not a child that dies at once. The object
 * owns the process id, and its reaped flag guards against using that id after the system may have
 * given it to another process.
 */
#include "core/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>

namespace norvel {

// On Linux a raw value of 256 gives "exit status: 1" and 9 gives "signal: 9 (SIGKILL)".
std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
#ifdef __GLIBC__
    const char* abbrev = sigabbrev_np(sig);
#else
    // Other signals have no name here and show only their number, as in "signal: 11".
    const char* abbrev = sig == SIGKILL ? "KILL" : sig == SIGTERM ? "TERM" : nullptr;
#endif
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "unknown wait status " + std::to_string(raw);
}

namespace {
bool make_cloexec_pipe(int fds[2]) {
#ifdef __linux__
  // pipe2 sets the flag as it creates the pipe, so a fork in another thread can't inherit the ends
  // without it.
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}
}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program.string());
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // The pointers are taken only once argv_storage is complete: a later push_back could move the
  // strings and leave them dangling.
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto open_output = [](const std::optional<std::filesystem::path>& path) {
    int fd = -1;
    if (path) fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    // Covers both no path and a file that won't open, so a log that can't be written does not stop
    // the start.
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return fd;
  };
  int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out = open_output(options.stdout_path);
  int err = open_output(options.stderr_path);
  // A pipe that closes on exec tells the parent whether exec worked.
  int status_pipe[2];
  if (!make_cloexec_pipe(status_pipe)) {
    int e = errno;
    for (int fd : {in, out, err}) ::close(fd);
    return fail(AppError::internal(std::string("spawn mihomo: ") + std::strerror(e)));
  }
  // Read before fork so that the child can compare it with getppid and notice a parent that died
  // before the death signal was set.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
#endif
    ::setpgid(0, 0);  // keep terminal signals meant for us away from the engine
    ::dup2(in, STDIN_FILENO);
    ::dup2(out, STDOUT_FILENO);
    ::dup2(err, STDERR_FILENO);
    ::execv(argv[0], argv.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(status_pipe[1], &e, sizeof e);
    ::_exit(127);
  }
  // Saved first, because the close calls below may overwrite errno.
  int fork_errno = errno;
  // The parent must drop its own write end, or the read below would never see end of file after a
  // successful exec.
  for (int fd : {in, out, err, status_pipe[1]}) ::close(fd);
  if (pid < 0) {
    ::close(status_pipe[0]);
    return fail(AppError::internal(std::string("spawn mihomo: ") + std::strerror(fork_errno)));
  }
  int exec_errno = 0;
  ssize_t n;
  do {
    // Blocks until exec closes the child's write end, which gives 0 bytes, or until the child has
    // sent its errno.
    n = ::read(status_pipe[0], &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ::close(status_pipe[0]);
  ChildProcess child(pid);
  if (n == sizeof exec_errno) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The failed child is already collected, so the destructor must not signal its id.
    child.reaped_ = true;
    return fail(AppError::internal(std::string("spawn mihomo: ") + std::strerror(exec_errno)));
  }
  return child;
}

// The source is left with id -1 and marked reaped, so its destructor signals nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), reaped_(std::exchange(other.reaped_, true)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this test a self-move would kill the object's own child.
  if (this != &other) {
    kill();
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  kill();
}

// Never blocks: an empty optional means the child is still running. The exit status is delivered
// once, and later calls fail.
Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (pid_ <= 0) return fail(AppError::internal("no child process"));
  if (reaped_) return fail(AppError::internal("child already reaped"));
  int status = 0;
  pid_t done = ::waitpid(pid_, &status, WNOHANG);
  if (done == 0) return std::optional<ExitStatus>{};
  if (done < 0) return fail(AppError::internal(std::string("waitpid: ") + std::strerror(errno)));
  reaped_ = true;
  return std::optional<ExitStatus>{ExitStatus{status}};
}

void ChildProcess::kill() noexcept {
  // The id test matters: kill with -1 would signal every process the caller may reach. The call
  // does not wait for the child to end.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

}  // namespace norvel
