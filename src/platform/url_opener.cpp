/*
 * Starts a program that outlives its caller and still learns whether it started. spawn_detached
 * forks twice: the middle child exits at once and is reaped, while the grandchild becomes the
 * program. A close-on-exec pipe brings back an errno from either of them, or just closes when exec
 * succeeds. ToolUrlOpener passes the address as a single argument, so no shell parses it.
 */
#include "platform/url_opener.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace norvel::platform {

namespace {

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  int get() const { return fd_; }
  // Resetting to -1 lets the destructor run after an early reset() without closing the number
  // twice.
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

bool make_cloexec_pipe(int fds[2]) {
#ifdef __linux__
  return ::pipe2(fds, O_CLOEXEC) == 0;
#else
  if (::pipe(fds) != 0) return false;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
#endif
}

// Between fork and exec only async-signal-safe calls: report errno on the
// pipe and leave.
[[noreturn]] void child_fail(int report_fd) {
  // Saved first, since write() may change errno. _exit then skips the exit handlers and buffered
  // output copied from the parent.
  int error = errno;
  [[maybe_unused]] auto written = ::write(report_fd, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

Expected<void, std::string> spawn_detached(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
  // Everything the children need is prepared before fork.
  const std::string path = program.string();
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(path);
  storage.insert(storage.end(), args.begin(), args.end());
  // Filled only once storage is complete: growing that vector later could move the strings and
  // leave these pointers dangling.
  std::vector<char*> argv;
  for (auto& arg : storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  Fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd.get() < 0) return unexpected(std::string(std::strerror(errno)));
  int fds[2];
  if (!make_cloexec_pipe(fds)) return unexpected(std::string(std::strerror(errno)));
  Fd report_read(fds[0]);
  Fd report_write(fds[1]);

  pid_t child = ::fork();
  if (child < 0) return unexpected(std::string(std::strerror(errno)));
  if (child == 0) {
    pid_t grandchild = ::fork();
    if (grandchild < 0) child_fail(report_write.get());
    if (grandchild > 0) ::_exit(0);
    ::setsid();
    if (::dup2(null_fd.get(), STDIN_FILENO) < 0 || ::dup2(null_fd.get(), STDOUT_FILENO) < 0 ||
        ::dup2(null_fd.get(), STDERR_FILENO) < 0) {
      child_fail(report_write.get());
    }
    ::execv(path.c_str(), argv.data());
    child_fail(report_write.get());
  }

  // The parent's copy must be closed before the read below, which would otherwise never see the
  // end of the pipe and would block forever.
  report_write.reset();
  int status = 0;
  // Only reaps the middle child; its status is not looked at, as success is judged by the pipe.
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // The pipe closes on a successful exec; an error number arrives otherwise.
  int error = 0;
  ssize_t got = 0;
  do {
    got = ::read(report_read.get(), &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  // A read of 0 bytes means the last write end closed without a report, so the program is running.
  if (got == static_cast<ssize_t>(sizeof error)) {
    return unexpected(path + ": " + std::strerror(error));
  }
  return {};
}

Expected<void, std::string> ToolUrlOpener::open(const std::string& url) {
  return spawn_detached(program_, {url});
}

std::shared_ptr<UrlOpener> make_url_opener() {
#ifdef __APPLE__
  return std::make_shared<ToolUrlOpener>("/usr/bin/open");
#else
  return std::make_shared<ToolUrlOpener>("/usr/bin/xdg-open");
#endif
}

}  // namespace norvel::platform
