/*
 * Creates a pipe with both ends already owned, or returns errno.
 */
#include "platform/unique_fd.hpp"

#include <fcntl.h>

#include <cerrno>

namespace norvel::platform {

Expected<Pipe, int> make_cloexec_pipe() {
  int fds[2];
#ifdef __linux__
  // pipe2 sets the flag in the same call, leaving no gap for another thread's fork and exec.
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(errno);
#else
  if (::pipe(fds) != 0) return unexpected(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace norvel::platform
