#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/limits.hpp"
#include "core/engine/engine_pid_file.hpp"
#include "platform/child_process.hpp"
#include "state/app_error.hpp"

namespace norvel {

// One running engine. Shared by the runtime's slot, the watchdog and the
// streams; the child inside is owned (and reaped) by this handle alone.
// When the last holder lets go of an engine that was never stopped, the
// child is killed and reaped in the background.
class Sidecar {
 public:
  Sidecar(platform::ChildProcess child, std::uint16_t mixed_port, std::uint16_t ctl_port,
          std::string secret, std::filesystem::path config_path, EnginePidFile pid_file);
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;

  std::uint16_t mixed_port() const noexcept { return mixed_port_; }
  std::uint16_t ctl_port() const noexcept { return ctl_port_; }
  const std::string& secret() const noexcept { return secret_; }
  const std::filesystem::path& config_path() const noexcept { return config_path_; }
  std::optional<pid_t> pid() const;
  // How long the engine took from spawn until its controller answered.
  std::chrono::milliseconds ready_after() const noexcept { return ready_after_; }
  void set_ready_after(std::chrono::milliseconds elapsed) noexcept { ready_after_ = elapsed; }

  // Asks the child whether it has ended: nothing while it runs (or after it
  // was taken out for stopping), its status once it has. The first call
  // that sees the end reaps the child and keeps the status, so later calls
  // and stop_sidecar see the same status. An error when the check fails.
  Result<std::optional<platform::ExitStatus>> exit_status();
  // Takes the child out for stopping and removes the pid file; nothing if
  // it was taken already.
  std::optional<platform::ChildProcess> take_child();

 private:
  mutable std::mutex child_mutex_;
  std::optional<platform::ChildProcess> child_;
  EnginePidFile pid_file_;
  std::uint16_t mixed_port_;
  std::uint16_t ctl_port_;
  std::string secret_;
  std::filesystem::path config_path_;
  std::chrono::milliseconds ready_after_{0};
};

using SidecarPtr = std::shared_ptr<Sidecar>;

// SIGTERM and up to kEngineStopGrace for the engine's clean shutdown, then
// SIGKILL (unless it has ended already) and wait for the end within
// `wait_limit`, logging how it ended. An engine that outlasts the limit is
// left to a background reaper. Never fails.
boost::asio::awaitable<void> stop_sidecar(
    SidecarPtr sidecar, std::chrono::milliseconds wait_limit = limits::kEngineStop);

}  // namespace norvel
