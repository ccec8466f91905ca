#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/child_process.hpp"
#include "state/app_error.hpp"

namespace norvel {

// One running engine. Shared by the runtime's slot, the watchdog and the
// streams; the last holder to let go kills a child that is still there.
class Sidecar {
 public:
  Sidecar(ChildProcess child, std::uint16_t mixed_port, std::uint16_t ctl_port, std::string secret,
          std::filesystem::path config_path, std::filesystem::path pid_file);
  Sidecar(const Sidecar&) = delete;
  Sidecar& operator=(const Sidecar&) = delete;
  ~Sidecar();

  std::uint16_t mixed_port() const noexcept { return mixed_port_; }
  std::uint16_t ctl_port() const noexcept { return ctl_port_; }
  const std::string& secret() const noexcept { return secret_; }
  const std::filesystem::path& config_path() const noexcept { return config_path_; }
  std::optional<pid_t> pid() const;
  // How long the engine took from spawn until its controller answered.
  std::chrono::milliseconds ready_after() const noexcept { return ready_after_; }
  void set_ready_after(std::chrono::milliseconds elapsed) noexcept { ready_after_ = elapsed; }

  // The exit status once the child has ended; nothing while it runs (or
  // after it was taken out). An error when the check itself fails.
  Result<std::optional<ExitStatus>> exit_status();
  // Takes the child out for stopping; nothing if it was taken already.
  std::optional<ChildProcess> take_child();

 private:
  mutable std::mutex child_mutex_;
  std::optional<ChildProcess> child_;
  std::uint16_t mixed_port_;
  std::uint16_t ctl_port_;
  std::string secret_;
  std::filesystem::path config_path_;
  std::filesystem::path pid_file_;
  std::chrono::milliseconds ready_after_{0};
};

using SidecarPtr = std::shared_ptr<Sidecar>;

struct SidecarLaunch {
  std::filesystem::path program;
  std::filesystem::path work_dir;
  std::string subscription;
  std::string log_level = "info";
  std::chrono::milliseconds readiness_limit{8000};
  std::chrono::milliseconds probe_timeout{500};
  std::chrono::milliseconds probe_pause{100};
  // Where ports come from; pick_port unless a test needs to stage a race.
  std::function<Result<std::uint16_t>()> port_picker;
};

inline constexpr int kSpawnAttempts = 3;

// A free TCP port on 127.0.0.1, as the system hands it out.
Result<std::uint16_t> pick_port();
// 32 bytes from a strong random source, as 64 lowercase hex characters.
Result<std::string> random_secret();

// The engine program shipped beside the application: binaries/<name> in the
// resource folder, or the bare name when that folder is unknown.
std::filesystem::path engine_program(const std::optional<std::filesystem::path>& resource_dir);

// Checks the document once, then up to three attempts with fresh ports and
// secret: write the profile, spawn, wait for the controller and confirm the
// engine listens on the chosen mixed port.
boost::asio::awaitable<Result<SidecarPtr>> start_sidecar(SidecarLaunch launch);

// SIGKILL and reap within `wait_limit`; a child that will not go is given up.
boost::asio::awaitable<void> stop_sidecar(
    SidecarPtr sidecar, std::chrono::milliseconds wait_limit = std::chrono::seconds(2));

// Copies the engine's own log files (<folder>/logs/*) into the log directory.
void collect_mihomo_logs(const std::filesystem::path& folder);

// A previous run that died hard may have left its engine running. Stops the
// process named in the work folder's pid file, but only when it really is
// our engine for this folder.
void stop_leftover_engine(const std::filesystem::path& work_dir,
                          const std::filesystem::path& program);

}  // namespace norvel
