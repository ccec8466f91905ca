#pragma once

#include <sys/types.h>

#include <filesystem>

namespace norvel {

// The running engine's pid, kept in its work folder so that the next run
// can stop an engine that a hard-killed run left behind.
std::filesystem::path engine_pid_file(const std::filesystem::path& work_dir);

// The pid file of one spawned engine; removed when the engine is stopped
// or this object goes away first.
class EnginePidFile {
 public:
  EnginePidFile() = default;
  // Writes the file (owner-only); a failure is only logged, the engine runs on.
  static EnginePidFile write(std::filesystem::path file, pid_t pid);

  EnginePidFile(EnginePidFile&& other) noexcept;
  EnginePidFile& operator=(EnginePidFile&& other) noexcept;
  EnginePidFile(const EnginePidFile&) = delete;
  EnginePidFile& operator=(const EnginePidFile&) = delete;
  ~EnginePidFile() { remove(); }

  void remove() noexcept;

 private:
  explicit EnginePidFile(std::filesystem::path file) : file_(std::move(file)) {}
  std::filesystem::path file_;
};

// Stops the process named in the work folder's pid file, but only when it
// really is `program` started for this work folder (the pid may have been
// reused since), and removes the file. Blocks until the process is gone or
// a short limit passes; meant for start-up.
void stop_leftover_engine(const std::filesystem::path& work_dir,
                          const std::filesystem::path& program);

}  // namespace norvel
