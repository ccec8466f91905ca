#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace norvel {

// A file in the log directory that lines are appended to, each with one
// write() on a descriptor opened for appending, so a line reaches the kernel
// before the call returns (it survives a crash of the process) and lines from
// several threads or processes never interleave. The descriptor stays open:
// it is opened on the first line and again only when the log directory moves
// or the file was deleted. Every error is dropped.
class AppendFile {
 public:
  // `where` names the log directory without touching the disk; `make_dir`
  // creates it and answers where it is (nothing when it cannot be made).
  using DirName = std::function<std::optional<std::filesystem::path>()>;
  AppendFile(std::string name, DirName where, DirName make_dir);
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  void append(std::string_view line);
  // How many times the file was opened (to check it is kept open).
  int opens() const;

 private:
  bool current() const;
  void reopen(const std::filesystem::path& dir);
  void close();

  const std::string name_;
  const DirName where_;
  const DirName make_dir_;

  mutable std::mutex mutex_;
  int fd_ = -1;
  std::filesystem::path dir_;
  int opens_ = 0;
};

}  // namespace norvel
