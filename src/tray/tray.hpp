#pragma once

#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/runtime.hpp"
#include "core/connection/runtime.hpp"
#include "ipc/app_handle.hpp"
#include "shell/main_thread.hpp"
#include "state/app_state.hpp"
#include "tray/tray_menu.hpp"
#include "tray/tray_model.hpp"
#include "window/window_manager.hpp"

namespace norvel::tray {

struct TrayServices {
  AppState& state;
  const AppHandle& app;
  AsyncRuntime& async;
  shell::MainThread& main;
  window::WindowManager& windows;
  // The engine; created after the tray, so asked for when needed.
  std::function<std::shared_ptr<VpnRuntime>()> runtime;
  std::function<void()> clean_quit;
  // Test switch: the menu's items and tooltip are written here as JSON on
  // every rebuild.
  std::optional<std::filesystem::path> dump_path;
};

// The tray icon and its menu, rebuilt from the state on request.
class TrayController final : public QObject {
  Q_OBJECT
 public:
  explicit TrayController(TrayServices services);
  ~TrayController() override;

  // Main thread, once. An error when the system has no tray to show it in.
  Status install();
  bool installed() const { return static_cast<bool>(icon_); }
  // Any thread; several requests before the main thread gets to them make
  // one rebuild.
  void request_rebuild();
  // Main thread.
  void rebuild();
  // Main thread: what choosing the item with `id` does.
  void activate(const std::string& id);

 private:
  void write_dump() const;
  void toggle_connect();
  void copy_proxy_address();
  void switch_mode(ProxyMode target);
  void quit();
  void show_main_logged(const char* warning);
  void show_main_at_logged(std::string_view route, const char* warning);

  TrayServices services_;
  std::unique_ptr<TrayMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> icon_;
  std::shared_ptr<std::atomic<bool>> rebuild_pending_ = std::make_shared<std::atomic<bool>>(false);
  // Read by tasks on the workers as well as on the main thread.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace norvel::tray
