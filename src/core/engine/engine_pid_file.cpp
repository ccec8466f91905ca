/*
 * Records an engine's pid on disk so that a later run can kill that process if it is still there.
 * The object returned by write owns the file and deletes it on destruction, so the file normally
 * outlives only a run that ended without clean-up. stop_leftover_engine looks under the
 * engine_pid_file path and must run before a new engine's pid is written there, or it would stop
 * that one.
 */
#include "core/engine/engine_pid_file.hpp"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "async/limits.hpp"
#include "boot_log/log.hpp"
#include "persistence/atomic_file.hpp"
#include "platform/process_arguments.hpp"

namespace norvel {

namespace {

const Logger kLog{"core::sidecar"};

// Our engine for this folder: the program among its arguments (a script's
// interpreter comes first) and "-d <work_dir>".
bool is_engine_for(const std::vector<std::string>& args, const std::filesystem::path& program,
                   const std::filesystem::path& work_dir) {
  // Both must match: the program alone could be an engine serving another folder. Paths are
  // compared as text, so they must be spelled as at the spawn.
  bool ours = false;
  bool same_dir = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == program.string()) ours = true;
    if (args[i] == "-d" && i + 1 < args.size() && args[i + 1] == work_dir.string()) same_dir = true;
  }
  return ours && same_dir;
}

// Not our child, so its new parent reaps it: a zombie counts as gone.
bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the pid can be signalled.
  if (::kill(pid, 0) != 0) return true;
#ifdef __linux__
  auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  return !stat || stat->find(") Z ") != std::string::npos;
#else
  return false;
#endif
}

}  // namespace

std::filesystem::path engine_pid_file(const std::filesystem::path& work_dir) {
  return work_dir / "mihomo.pid";
}

EnginePidFile EnginePidFile::write(std::filesystem::path file, pid_t pid) {
  if (auto written = replace_file(file, std::to_string(pid) + "\n", 0600); !written) {
    kLog.warn("write engine pid file failed", {{"e", written.error().debug()}});
  }
  return EnginePidFile(std::move(file));
}

// The source is left with an empty path, so its destructor does not delete the file now owned
// here.
EnginePidFile::EnginePidFile(EnginePidFile&& other) noexcept
    : file_(std::exchange(other.file_, {})) {}

EnginePidFile& EnginePidFile::operator=(EnginePidFile&& other) noexcept {
  if (this != &other) {
    remove();
    file_ = std::exchange(other.file_, {});
  }
  return *this;
}

void EnginePidFile::remove() noexcept {
  if (file_.empty()) return;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  file_.clear();
}

void stop_leftover_engine(const std::filesystem::path& work_dir,
                          const std::filesystem::path& program) {
  const auto pid_file = engine_pid_file(work_dir);
  auto text = read_file(pid_file);
  if (!text) return;
  std::error_code ec;
  // Removed before the checks, so a malformed or reused pid is not looked at again on the next
  // start.
  std::filesystem::remove(pid_file, ec);
  pid_t pid = 0;
  try {
    pid = static_cast<pid_t>(std::stol(*text));
  } catch (const std::exception&) {
    return;
  }
  // kill treats 0 and negative values as process groups, and 1 is the init process.
  if (pid <= 1 || pid == ::getpid()) return;
  auto args = platform::process_arguments(pid);
  if (!args || !is_engine_for(*args, program, work_dir)) return;
  kLog.warn("stopping engine left over by an earlier run", {{"pid", pid}});
  diag_line("mihomo leftover stopped pid=" + std::to_string(pid));
  ::kill(pid, SIGKILL);
  const auto deadline = std::chrono::steady_clock::now() + limits::kLeftoverEngineGone;
  while (!process_gone(pid) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(limits::kChildExitPoll);
  }
}

}  // namespace norvel
