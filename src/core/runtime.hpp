#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "async/async_mutex.hpp"
#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/api.hpp"
#include "core/sidecar.hpp"
#include "core/streams.hpp"
#include "core/subscription.hpp"
#include "core/watchdog.hpp"
#include "ipc/app_handle.hpp"
#include "platform/system_proxy.hpp"
#include "state/app_state.hpp"

namespace norvel {

struct VpnRuntimeOptions {
  std::filesystem::path program;  // the engine program (engine_program())
  std::chrono::milliseconds connect_limit = limits::kConnect;
  std::chrono::milliseconds platform_step_limit = limits::kBlockingPlatformStep;
  SubscribeUrlStore keychain;  // the keychain's subscribe URL entry
  SubscriptionFetchOptions subscription;
  std::chrono::milliseconds readiness_limit = limits::kEngineReadiness;
  WatchdogTiming watchdog;
};

// The connection engine: connect and disconnect as whole sequences under one
// operation lock, the running engine in its slot, and the background tasks
// that belong to it. Lives as long as the process.
class VpnRuntime : public std::enable_shared_from_this<VpnRuntime> {
 public:
  VpnRuntime(AsyncRuntime& async, AppState& state, const AppHandle& app,
             std::shared_ptr<platform::SystemProxy> system_proxy, VpnRuntimeOptions options);
  VpnRuntime(const VpnRuntime&) = delete;
  VpnRuntime& operator=(const VpnRuntime&) = delete;

  // Connects; also starts the watchdog and the traffic stream. A null engine
  // means one was running already and nothing was started.
  boost::asio::awaitable<Result<SidecarPtr>> start();
  // The same without the background tasks (the watchdog restarts through it).
  boost::asio::awaitable<Result<SidecarPtr>> start_inner();
  // Disconnects; never fails.
  boost::asio::awaitable<void> stop();

  // Selects a node of the running engine and remembers it.
  boost::asio::awaitable<Result<std::optional<std::uint32_t>>> select_node(std::string node);
  // A controller client for the running engine, or CoreNotRunning.
  Result<MihomoApi> current_api() const;
  SidecarPtr current_engine() const;

  // The log stream slot, driven by the log commands.
  Status start_log_stream(std::string level);
  void stop_log_stream();

 private:
  boost::asio::awaitable<Result<SidecarPtr>> start_after_connecting();
  boost::asio::awaitable<Status> platform_step(const char* name, std::function<Status()> step);
  boost::asio::awaitable<Status> clear_system_proxy();
  boost::asio::awaitable<void> clean_up_failed_start();
  void save_effective_mode();
  void abort_background_tasks();
  void replace_task(TaskHandle& slot, TaskHandle task);
  SidecarPtr take_engine();
  std::filesystem::path work_dir() const;
  WatchdogHooks watchdog_hooks();

  AsyncRuntime& async_;
  AppState& state_;
  const AppHandle& app_;
  std::shared_ptr<platform::SystemProxy> system_proxy_;
  VpnRuntimeOptions options_;

  AsyncMutex operation_lock_;
  mutable std::mutex slots_mutex_;  // never held across a wait
  SidecarPtr engine_;
  TaskHandle watchdog_task_;
  TaskHandle traffic_task_;
  TaskHandle log_task_;
  std::atomic<bool> restarting_from_watchdog_{false};
};

}  // namespace norvel
