/*
 * Runs a command-line tool under one time limit and collects its output, with text helpers for
 * reporting the result. run_process makes the pipes, spawns the child in its own process group,
 * moves input and output through one poll loop and then waits for the exit. From the spawn on a
 * ChildGuard owns the child, so an early return still kills and reaps it. A tool that ran and
 * failed is a normal ProcessOutput; ProcessError is for a run that could not be started, fed,
 * watched or finished in time. failure_detail turns the captured bytes into readable text.
 */
#include "platform/process_run.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/unique_fd.hpp"

extern char** environ;

namespace norvel::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Output beyond this is read and dropped, so a runaway tool cannot exhaust memory.
constexpr std::size_t kMaxCapture = 4 * 1024 * 1024;

std::string errno_text(int error) {
  return std::strerror(error);
}

// drain reads until the pipe is empty, so on a blocking descriptor it would hang there and miss
// the limit.
void set_nonblocking(int fd) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Ties the init and destroy calls to a scope. Copying is off because two owners would destroy the
// same object twice.
class SpawnActions {
 public:
  SpawnActions() { ::posix_spawn_file_actions_init(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  ~SpawnActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The same scope guard for the spawn attributes.
class SpawnAttributes {
 public:
  SpawnAttributes() { ::posix_spawnattr_init(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Owns the started child: unless it was reaped, its whole process group is
// killed and the child reaped when the guard goes, so no path leaks a
// process or a zombie.
class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;
  ~ChildGuard() {
    if (reaped_) return;
    kill_group();
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }

  pid_t pid() const { return pid_; }
  // A negative pid addresses the whole group. This depends on the child being spawned with process
  // group 0, which makes its group id equal to its pid.
  void kill_group() const { ::kill(-pid_, SIGKILL); }
  // Must follow a successful reap: the system may give the pid to another process, and the
  // destructor would then signal the wrong one.
  void mark_reaped() { reaped_ = true; }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// Writes to a pipe whose reader may be gone: the error comes back as EPIPE
// instead of a SIGPIPE that would end this process.
ssize_t write_without_sigpipe(int fd, const char* data, std::size_t size) {
#ifdef F_SETNOSIGPIPE
  ::fcntl(fd, F_SETNOSIGPIPE, 1);
  return ::write(fd, data, size);
#else
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t old_mask;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old_mask);
  sigset_t pending;
  sigemptyset(&pending);
  ::sigpending(&pending);
  // A SIGPIPE that was pending before the write belongs to someone else and must stay pending, so
  // it is not taken below.
  const bool already_pending = sigismember(&pending, SIGPIPE) == 1;
  ssize_t n = ::write(fd, data, size);
  // The calls below may change errno, and the caller decides by it.
  int saved = errno;
  if (n < 0 && saved == EPIPE && !already_pending) {
    // Take the signal this write raised before unblocking it again.
    timespec zero{};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  errno = saved;
  return n;
#endif
}

// Open means that there is nothing more to read for now, Closed that the writing ends are gone.
enum class ReadState { Open, Closed };

// Empties the pipe until it would block or ends. The error value is the errno of the failed read.
Expected<ReadState, int> drain(int fd, std::string& into) {
  std::array<char, 16384> buffer;
  while (true) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      // With 4,190,000 bytes held, 4,304 fit below the cap of 4,194,304, so a read of 16,384 keeps
      // 4,304. At the cap keep is 0, yet reading goes on so that the child doesn't block on a full
      // pipe.
      auto keep = std::min<std::size_t>(static_cast<std::size_t>(n),
                                        kMaxCapture - std::min(kMaxCapture, into.size()));
      into.append(buffer.data(), keep);
      continue;
    }
    if (n == 0) return ReadState::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return ReadState::Open;
    return unexpected(errno);
  }
}

int poll_timeout_ms(Clock::time_point deadline) {
  // Rounded up, so that 0.4 ms left becomes 1 and not a busy loop of zero waits.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  // Below 0 poll would wait without end, hence the lower bound. With 90 s left it waits 60 s at
  // most, and the caller's loop polls again.
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

ProcessError error(ProcessError::Stage stage, std::string detail) {
  return ProcessError{stage, std::move(detail)};
}

}  // namespace

// 3000 ms gives "3s", 1500 ms gives "1500ms".
std::string describe_limit(std::chrono::milliseconds limit) {
  if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + "s";
  return std::to_string(limit.count()) + "ms";
}

Expected<ProcessOutput, ProcessError> run_process(const ProcessRequest& request) {
  using Stage = ProcessError::Stage;
  // One deadline is shared by the poll loop and the wait for the exit, so the two together keep to
  // the limit.
  const auto deadline = Clock::now() + request.limit;

  auto out_pipe = make_cloexec_pipe();
  if (!out_pipe) return unexpected(error(Stage::Start, errno_text(out_pipe.error())));
  auto err_pipe = make_cloexec_pipe();
  if (!err_pipe) return unexpected(error(Stage::Start, errno_text(err_pipe.error())));
  std::optional<Pipe> in_pipe;
  if (request.input) {
    auto made = make_cloexec_pipe();
    if (!made) return unexpected(error(Stage::Start, errno_text(made.error())));
    in_pipe = std::move(*made);
  }

  SpawnActions actions;
  if (in_pipe) {
    ::posix_spawn_file_actions_adddup2(actions.get(), in_pipe->read.get(), STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe->write.get(), STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe->write.get(), STDERR_FILENO);

  // Its own process group, so a time-out can kill whatever the tool started
  // too; default signal handling and no inherited mask.
  SpawnAttributes attributes;
  sigset_t no_signals;
  sigemptyset(&no_signals);
  sigset_t all_signals;
  sigfillset(&all_signals);
  ::posix_spawnattr_setpgroup(attributes.get(), 0);
  ::posix_spawnattr_setsigmask(attributes.get(), &no_signals);
  ::posix_spawnattr_setsigdefault(attributes.get(), &all_signals);
  ::posix_spawnattr_setflags(
      attributes.get(), POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const std::string program = request.program.string();
  std::vector<std::string> argv_text;
  argv_text.reserve(request.args.size() + 1);
  argv_text.push_back(program);
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  // These pointers lead into argv_text, which must be complete before this and stay unchanged
  // until the spawn: growing it could move the strings.
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  // Only a name without a slash is looked up in PATH; "./tool" is used as a path.
  const bool search_path = program.find('/') == std::string::npos;
  int spawned = search_path ? ::posix_spawnp(&pid, program.c_str(), actions.get(), attributes.get(),
                                             argv.data(), environ)
                            : ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(),
                                            argv.data(), environ);
  // The spawn calls return the error number itself rather than setting errno.
  if (spawned != 0) return unexpected(error(Stage::Start, errno_text(spawned)));
  ChildGuard child(pid);

  // The child holds its own copies now; ours must go or EOF never comes.
  out_pipe->write.reset();
  err_pipe->write.reset();
  UniqueFd out_read = std::move(out_pipe->read);
  UniqueFd err_read = std::move(err_pipe->read);
  UniqueFd in_write;
  if (in_pipe) {
    in_pipe->read.reset();
    in_write = std::move(in_pipe->write);
  }
  set_nonblocking(out_read.get());
  set_nonblocking(err_read.get());
  if (in_write) set_nonblocking(in_write.get());

  ProcessOutput output;
  // A view into the request, which outlives this call; the loop shortens it as bytes are written.
  std::string_view pending_input = request.input ? std::string_view(*request.input) : "";
  // Empty input still means a pipe, closed at once so that the child reads end of file.
  if (in_write && pending_input.empty()) in_write.reset();

  const auto timed_out = [&]() -> Unexpected<ProcessError> {
    // Only kills; the guard reaps the child when the function returns.
    child.kill_group();
    return unexpected(error(Stage::TimedOut, describe_limit(request.limit)));
  };

  // Feed standard input and read both outputs together, so a tool that
  // answers before it has read everything can never deadlock with us.
  while (out_read || err_read || in_write) {
    std::array<pollfd, 3> fds{};
    // Slots are filled without gaps, so their meaning shifts: once standard output is closed,
    // standard error sits in slot 0. owners leads from a slot back to its descriptor.
    std::array<UniqueFd*, 3> owners{};
    nfds_t count = 0;
    for (UniqueFd* fd : {&out_read, &err_read}) {
      if (*fd) {
        fds[count] = pollfd{fd->get(), POLLIN, 0};
        owners[count++] = fd;
      }
    }
    if (in_write) {
      fds[count] = pollfd{in_write.get(), POLLOUT, 0};
      owners[count++] = &in_write;
    }
    // Checked on each round, because a tool that keeps printing would make poll return at once
    // every time.
    if (Clock::now() >= deadline) return timed_out();
    int ready = ::poll(fds.data(), count, poll_timeout_ms(deadline));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return unexpected(error(Stage::Wait, errno_text(errno)));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors count too, not just POLLIN and POLLOUT: the read or write that follows
      // then reports the end or the cause.
      if (fds[i].revents == 0) continue;
      UniqueFd& fd = *owners[i];
      if (&fd == &in_write) {
        ssize_t n = write_without_sigpipe(fd.get(), pending_input.data(), pending_input.size());
        if (n < 0) {
          // The pipe is full or the call was interrupted; the pending bytes stay for the next
          // round.
          if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
          // EPIPE lands here too: a child that closes its input before taking everything ends the
          // run as a Stdin failure.
          return unexpected(error(Stage::Stdin, errno_text(errno)));
        }
        // A write may take only a part: of 100,000 bytes with 65,536 taken, 34,464 remain for
        // later rounds.
        pending_input.remove_prefix(static_cast<std::size_t>(n));
        if (pending_input.empty()) fd.reset();  // end of input for the child
        continue;
      }
      auto state = drain(fd.get(), &fd == &out_read ? output.out : output.err);
      if (!state) return unexpected(error(Stage::Wait, errno_text(state.error())));
      if (*state == ReadState::Closed) fd.reset();
    }
  }

  // Both outputs are closed; the child normally exits right after. Poll for
  // it rather than block, so a tool that closes its outputs and lingers still
  // meets the limit.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    // With WNOHANG a child that still runs gives 0, which passes both tests below and leads to the
    // pause.
    pid_t done = ::waitpid(child.pid(), &status, WNOHANG);
    if (done == child.pid()) {
      child.mark_reaped();
      if (WIFEXITED(status)) {
        output.exit_code = WEXITSTATUS(status);
      } else if (WIFSIGNALED(status)) {
        output.signal = WTERMSIG(status);
      }
      return output;
    }
    if (done < 0) {
      if (errno == EINTR) continue;
      int saved = errno;
      // Someone else reaped it; there is nothing left to kill or wait for.
      if (saved == ECHILD) child.mark_reaped();
      return unexpected(error(Stage::Wait, errno_text(saved)));
    }
    auto now = Clock::now();
    if (now >= deadline) return timed_out();
    // The pause grows 1, 2, 4, 8, 16 and then 20 ms, so a quick exit is seen early and a slow one
    // costs few wake-ups. It is cut to the time left so as not to sleep past the deadline.
    std::this_thread::sleep_for(
        std::min<Clock::duration>(pause, std::chrono::ceil<Clock::duration>(deadline - now)));
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
}

// Copies valid sequences unchanged and puts U+FFFD for the rest. The result can be longer than the
// input, as one bad byte becomes three.
std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  const auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes[at]); };
  while (i < bytes.size()) {
    unsigned char lead = byte(i);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Stays 0 for a byte that can't begin a sequence: a stray continuation byte, C0, C1, or F5 and
    // above.
    std::size_t length = 0;
    // The range for the second byte only. E0 and F0 raise the lower end to shut out overlong
    // forms; ED lowers the upper end against surrogates, F4 against values above U+10FFFF.
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    if (length == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // One replacement for the longest valid beginning of a sequence.
    std::size_t taken = 1;
    // The byte that breaks the sequence is not consumed. E2 82 41 stops with taken at 2, gives one
    // replacement, and 41 is then read as "A". A sequence cut off by the end of the input stops
    // here as well.
    while (taken < length && i + taken < bytes.size()) {
      unsigned char next = byte(i + taken);
      unsigned char min = taken == 1 ? low : 0x80;
      unsigned char max = taken == 1 ? high : 0xBF;
      if (next < min || next > max) break;
      ++taken;
    }
    if (taken == length) {
      out.append(bytes.substr(i, length));
    } else {
      out += kReplacement;
    }
    i += taken;
  }
  return out;
}

// The result is a view into text and must not outlive it. Text of nothing but spaces gives an
// empty view.
std::string_view trim_ascii(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto begin = text.find_first_not_of(kSpace);
  if (begin == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(begin, end - begin + 1);
}

std::string failure_detail(const ProcessOutput& output) {
  std::string err = utf8_lossy(output.err);
  // Copied into a new string because trimmed points into the local err.
  if (auto trimmed = trim_ascii(err); !trimmed.empty()) return std::string(trimmed);
  std::string out = utf8_lossy(output.out);
  return std::string(trim_ascii(out));
}

}  // namespace norvel::platform
