/*
 * Owns the engine's child process behind a mutex and stops it. Queries look at the child in place,
 * while stopping first moves it out of the handle, so the long wait runs without the lock and a
 * second stop finds nothing to do. After that the handle still answers for its ports and secret,
 * but reports neither a pid nor an exit status.
 */
#include "core/engine/sidecar_handle.hpp"

#include "boot_log/log.hpp"
#include "platform/child_stop.hpp"

namespace norvel {

namespace {
const Logger kLog{"core::sidecar"};
}

Sidecar::Sidecar(platform::ChildProcess child, std::uint16_t mixed_port, std::uint16_t ctl_port,
                 std::string secret, std::filesystem::path config_path, EnginePidFile pid_file)
    : child_(std::move(child)),
      pid_file_(std::move(pid_file)),
      mixed_port_(mixed_port),
      ctl_port_(ctl_port),
      secret_(std::move(secret)),
      config_path_(std::move(config_path)) {}

std::optional<pid_t> Sidecar::pid() const {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  return child_->pid();
}

Result<std::optional<platform::ExitStatus>> Sidecar::exit_status() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::optional<platform::ExitStatus>{};
  return child_->try_wait();
}

std::optional<platform::ChildProcess> Sidecar::take_child() {
  std::lock_guard lock(child_mutex_);
  if (!child_) return std::nullopt;
  std::optional<platform::ChildProcess> taken = std::move(child_);
  // Moving from an optional leaves it engaged around a moved-from child; the reset makes later
  // calls see nothing.
  child_.reset();
  pid_file_.remove();
  return taken;
}

boost::asio::awaitable<void> stop_sidecar(SidecarPtr sidecar,
                                          std::chrono::milliseconds wait_limit) {
  auto child = sidecar ? sidecar->take_child() : std::nullopt;
  if (!child) co_return;
  auto status =
      co_await platform::stop_and_wait(std::move(*child), limits::kEngineStopGrace, wait_limit);
  // Two layers: an outer error means the wait itself failed, an empty inner value means the limit
  // passed first.
  if (!status) {
    kLog.warn("mihomo wait failed after kill", {{"e", status.error().debug()}});
  } else if (*status) {
    kLog.info("mihomo sidecar stopped", {{"status", (*status)->text()}});
  } else {
    kLog.warn(
        "mihomo wait timed out after kill; leaking handle",
        {{"timeout_secs", std::chrono::duration_cast<std::chrono::seconds>(wait_limit).count()}});
  }
}

}  // namespace norvel
