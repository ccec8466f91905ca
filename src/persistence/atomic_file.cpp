/*
 * Swaps a file's whole content through a temporary file beside it, and reads whole files back. The
 * replacing call makes the temporary file, hands its descriptor to a helper that writes, flushes,
 * closes and renames, and then flushes the directory. That order matters: the rename comes only
 * after the new bytes are on disk. Failures travel as errno, turned into an error value right
 * where the system call failed.
 */
#include "persistence/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace norvel {

namespace {

using platform::UniqueFd;

// Call it straight after the failing system call; any call in between may overwrite errno.
AppError errno_error() {
  return AppError::io(std::strerror(errno));
}

// A temporary name no other call of this process uses; O_EXCL keeps off
// leftovers and other processes.
UniqueFd create_temp_beside(const std::filesystem::path& target, mode_t mode,
                            std::filesystem::path& temp) {
  static std::atomic<unsigned long> sequence{0};
  for (int attempt = 0; attempt < 16; ++attempt) {
    temp = target;
    // For target config.json, pid 4242 and a counter at 7 this gives config.json.4242.7.tmp; the
    // counter also moves on between attempts.
    temp += "." + std::to_string(::getpid()) + "." + std::to_string(sequence.fetch_add(1)) + ".tmp";
    UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    // Only a name already taken is worth another try. Other failures go back at once, with errno
    // left for replace_file to report.
    if (fd.get() >= 0 || errno != EEXIST) return fd;
  }
  errno = EEXIST;
  return UniqueFd();
}

Status write_all(int fd, std::string_view bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // write may take fewer bytes than offered. With 10 bytes and a first call that takes 6, the
    // next starts at offset 6 with 4 left.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno_error());
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

Status write_and_rename(UniqueFd fd, const std::filesystem::path& temp,
                        const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  // Owner-only files are created so; the umask may only narrow other modes.
  if ((mode & 0077) == 0 && ::fchmod(fd.get(), mode) != 0) return fail(errno_error());
  if (auto written = write_all(fd.get(), bytes); !written) return written;
  if (::fsync(fd.get()) != 0) return fail(errno_error());
  // close can still report a write error, so its result counts. release gives up ownership first,
  // so the destructor does not close the descriptor a second time.
  if (::close(fd.release()) != 0) return fail(errno_error());
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(errno_error());
  return {};
}

}  // namespace

Status replace_file(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  std::filesystem::path temp;
  UniqueFd fd = create_temp_beside(target, mode, temp);
  if (fd.get() < 0) return fail(errno_error());
  if (auto replaced = write_and_rename(std::move(fd), temp, target, bytes, mode); !replaced) {
    // A full disk must not also keep the half-written copy.
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing or hiding the first error.
    std::filesystem::remove(temp, ignored);
    return replaced;
  }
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
    // Zero bytes means end of file; a short read just leads to another round.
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
