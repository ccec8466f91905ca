/*
 * Appends lines to a named file, checking before each write that the open descriptor still leads
 * to it. `append` finds the directory first, then under the mutex keeps, replaces or closes the
 * descriptor. `current` and `reopen` rely on that lock being held.
 */
#include "boot_log/append_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace norvel {

AppendFile::AppendFile(std::string name, DirName where, DirName make_dir)
    : name_(std::move(name)), where_(std::move(where)), make_dir_(std::move(make_dir)) {}

AppendFile::~AppendFile() {
  close();
}

void AppendFile::append(std::string_view line) {
  const auto where = where_();
  std::lock_guard lock(mutex_);
  if (!where) {
    close();
    return;
  }
  // `fd_` is tested first, so `current` never runs `fstat` on -1.
  if (fd_ < 0 || dir_ != *where || !current()) {
    close();
    // Runs under `mutex_`, so `make_dir_` must not append to this same object.
    if (auto dir = make_dir_()) reopen(*dir);
  }
  if (fd_ < 0) return;
  [[maybe_unused]] auto written = ::write(fd_, line.data(), line.size());
}

int AppendFile::opens() const {
  std::lock_guard lock(mutex_);
  return opens_;
}

// Still the file of that name: a deleted file would swallow every line.
bool AppendFile::current() const {
  struct stat status {};
  return ::fstat(fd_, &status) == 0 && status.st_nlink > 0;
}

void AppendFile::reopen(const std::filesystem::path& dir) {
  const auto path = dir / name_;
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd_ < 0) return;
  dir_ = dir;
  ++opens_;
}

void AppendFile::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  dir_.clear();
}

}  // namespace norvel
