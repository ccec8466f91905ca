#include "persistence/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/unique_fd.hpp"

namespace norvel {

namespace {

using platform::UniqueFd;

AppError errno_error() {
  return AppError::io(std::strerror(errno));
}
}  // namespace

Status replace_file(const std::filesystem::path& target, const std::filesystem::path& temp,
                    std::string_view bytes, mode_t mode) {
  {
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (fd.get() < 0) return fail(errno_error());
    // An existing temporary file keeps its old mode through O_TRUNC; owner-only
    // files must not stay readable by others because of a stale leftover.
    if ((mode & 0077) == 0 && ::fchmod(fd.get(), mode) != 0) return fail(errno_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(errno_error());
      }
      done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd.get()) != 0) return fail(errno_error());
    if (::close(fd.release()) != 0) return fail(errno_error());
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_error());
  // Make the rename itself durable; a failure here loses nothing already written.
  UniqueFd dir(::open(target.parent_path().empty() ? "." : target.parent_path().c_str(),
                      O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(errno_error());
  std::string content;
  char buffer[16384];
  while (true) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    content.append(buffer, static_cast<std::size_t>(n));
  }
  return content;
}

}  // namespace norvel
