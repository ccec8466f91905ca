#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "ipc/hosts.hpp"

namespace norvel {

// The application as the core sees it: where events go, which windows exist
// and how the tray is rebuilt. The shell installs its hosts at start-up; until
// then events are dropped and the tray hook does nothing.
class AppHandle {
 public:
  AppHandle() = default;
  AppHandle(std::shared_ptr<Broadcaster> broadcaster, std::shared_ptr<WindowHost> windows)
      : broadcaster_(std::move(broadcaster)), windows_(std::move(windows)) {}

  std::shared_ptr<Broadcaster> broadcaster() const { return broadcaster_; }
  std::shared_ptr<WindowHost> windows() const { return windows_; }

  void set_tray_rebuild_hook(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    tray_rebuild_ = std::move(hook);
  }

  void rebuild_tray() const {
    std::function<void()> hook;
    {
      std::lock_guard lock(hook_mutex_);
      hook = tray_rebuild_;
    }
    if (hook) hook();
  }

 private:
  std::shared_ptr<Broadcaster> broadcaster_;
  std::shared_ptr<WindowHost> windows_;
  mutable std::mutex hook_mutex_;
  std::function<void()> tray_rebuild_;
};

}  // namespace norvel
