/*
 * Carries SIGTERM and SIGINT out of signal context through a pipe. forward_signal writes the
 * number as one byte, the notifier wakes the Qt event loop, and drain passes each byte to the
 * callback.
 */
#include "lib/quit_signals.hpp"

#include <fcntl.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace norvel::lib {

namespace {

// The one piece of state a signal handler may touch: the pipe's write end.
std::atomic<int> g_signal_pipe{-1};

extern "C" void forward_signal(int signal_number) {
  // The write may change errno, which the interrupted code may be about to read.
  const int saved_errno = errno;
  const int fd = g_signal_pipe.load();
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(signal_number);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved_errno;
}

constexpr int kQuitSignals[] = {SIGTERM, SIGINT};

}  // namespace

QuitSignals::QuitSignals(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal)) {}

QuitSignals::~QuitSignals() {
  // The default actions return first; pipe_ is destroyed only after this body.
  for (int sig : kQuitSignals) std::signal(sig, SIG_DFL);
  g_signal_pipe.store(-1);
}

Status QuitSignals::install() {
  auto pipe = platform::make_cloexec_pipe();
  if (!pipe) return fail(AppError::io(std::string("signal pipe: ") + std::strerror(pipe.error())));
  pipe_ = std::move(*pipe);
  // Non-blocking reads let drain stop at an empty pipe; non-blocking writes keep the handler from
  // hanging on a full one.
  for (int fd : {pipe_.read.get(), pipe_.write.get()}) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  notifier_ = std::make_unique<QSocketNotifier>(pipe_.read.get(), QSocketNotifier::Read);
  connect(notifier_.get(), &QSocketNotifier::activated, this, &QuitSignals::drain);
  // Set before the handlers go in, so the first signal already finds the pipe.
  g_signal_pipe.store(pipe_.write.get());
  struct sigaction action {};
  action.sa_handler = forward_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int sig : kQuitSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) {
      return fail(AppError::io(std::string("sigaction: ") + std::strerror(errno)));
    }
  }
  return {};
}

void QuitSignals::drain() {
  unsigned char byte = 0;
  while (::read(pipe_.read.get(), &byte, 1) == 1) {
    if (on_signal_) on_signal_(byte);
  }
}

}  // namespace norvel::lib
