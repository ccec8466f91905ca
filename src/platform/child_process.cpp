#include "platform/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif
#ifdef __APPLE__
#include <sys/event.h>
#endif

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

namespace norvel::platform {

std::string ExitStatus::text() const {
  if (WIFEXITED(raw)) return "exit status: " + std::to_string(WEXITSTATUS(raw));
  if (WIFSIGNALED(raw)) {
    int sig = WTERMSIG(raw);
#ifdef __GLIBC__
    const char* abbrev = sigabbrev_np(sig);
#else
    const char* abbrev = sig == SIGKILL ? "KILL" : sig == SIGTERM ? "TERM" : nullptr;
#endif
    return "signal: " + std::to_string(sig) + (abbrev ? " (SIG" + std::string(abbrev) + ")" : "");
  }
  return "unknown wait status " + std::to_string(raw);
}

namespace {

// A descriptor that becomes readable when the child ends. The child is ours
// and not yet reaped, so its pid cannot have been handed to another process.
UniqueFd watch_exit(pid_t pid) {
#if defined(__linux__) && defined(SYS_pidfd_open)
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#elif defined(__APPLE__)
  UniqueFd queue(::kqueue());
  if (!queue) return {};
  struct kevent change {};
  change.ident = static_cast<uintptr_t>(pid);
  change.filter = EVFILT_PROC;
  change.flags = EV_ADD | EV_ONESHOT;
  change.fflags = NOTE_EXIT;
  // Fails when the child has already exited; try_wait() then finds it at once.
  if (::kevent(queue.get(), &change, 1, nullptr, 0, nullptr) != 0) return {};
  return queue;
#else
  (void)pid;
  return {};
#endif
}

// Waits for a killed child on a thread of its own, so that neither the
// thread letting go of it blocks nor the child stays a zombie.
void reap_in_background(pid_t pid) noexcept {
  try {
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: take it now if it is already gone, else it stays
    // a zombie until this process ends.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
  }
}

AppError spawn_error(int error) {
  return AppError::internal(std::string("spawn mihomo: ") + std::strerror(error));
}

}  // namespace

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& options) {
  // Everything the child needs is prepared before fork: after it only
  // async-signal-safe calls are allowed.
  std::vector<std::string> argv_storage;
  argv_storage.push_back(options.program.string());
  argv_storage.insert(argv_storage.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto open_output = [](const std::optional<std::filesystem::path>& path) {
    int fd = -1;
    if (path) fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return UniqueFd(fd);
  };
  UniqueFd in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  UniqueFd out = open_output(options.stdout_path);
  UniqueFd err = open_output(options.stderr_path);
  // A pipe that closes on exec tells the parent whether exec worked.
  auto status_pipe = make_cloexec_pipe();
  if (!status_pipe) return fail(spawn_error(status_pipe.error()));
  const int report_fd = status_pipe->write.get();
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid == 0) {
#ifdef __linux__
    if (options.die_with_parent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the parent is already gone
    }
#else
    (void)parent;
#endif
    ::setpgid(0, 0);  // keep terminal signals meant for us away from the engine
    ::dup2(in.get(), STDIN_FILENO);
    ::dup2(out.get(), STDOUT_FILENO);
    ::dup2(err.get(), STDERR_FILENO);
    ::execv(argv[0], argv.data());
    int e = errno;
    [[maybe_unused]] auto n = ::write(report_fd, &e, sizeof e);
    ::_exit(127);
  }
  const int fork_errno = errno;
  in.reset();
  out.reset();
  err.reset();
  status_pipe->write.reset();
  if (pid < 0) return fail(spawn_error(fork_errno));

  int exec_errno = 0;
  ssize_t n;
  do {
    n = ::read(status_pipe->read.get(), &exec_errno, sizeof exec_errno);
  } while (n < 0 && errno == EINTR);
  ChildProcess child(pid);
  if (n == sizeof exec_errno) {
    // The child is about to _exit; reap it here so no zombie is left.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child.status_ = ExitStatus{status};
    return fail(spawn_error(exec_errno));
  }
  return child;
}

ChildProcess::ChildProcess(pid_t pid) : pid_(pid), exit_watch_(watch_exit(pid)) {}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      exit_watch_(std::move(other.exit_watch_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    exit_watch_ = std::move(other.exit_watch_);
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  let_go();
}

void ChildProcess::let_go() noexcept {
  if (pid_ <= 0 || status_) return;
  kill();
  reap_in_background(pid_);
  pid_ = -1;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail(AppError::internal("no child process"));
  int status = 0;
  pid_t done;
  do {
    done = ::waitpid(pid_, &status, WNOHANG);
  } while (done < 0 && errno == EINTR);
  if (done == 0) return std::optional<ExitStatus>{};
  if (done < 0) {
    const int error = errno;
    if (error == ECHILD) {
      // Reaped behind our back: the pid may belong to another process by
      // now, so it is never signalled again.
      pid_ = -1;
      exit_watch_.reset();
    }
    return fail(AppError::internal(std::string("waitpid: ") + std::strerror(error)));
  }
  status_ = ExitStatus{status};
  exit_watch_.reset();
  return status_;
}

void ChildProcess::kill() noexcept {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

void ChildProcess::terminate() noexcept {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGTERM);
}

}  // namespace norvel::platform
