#pragma once

#include <QMenuBar>
#include <QObject>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "commands/mod.hpp"
#include "core/connection/runtime.hpp"
#include "ipc/app_handle.hpp"
#include "ipc/service_fetch.hpp"
#include "lib/launch_args.hpp"
#include "lib/notice_schedule.hpp"
#include "lib/quit_signals.hpp"
#include "lib/test_switches.hpp"
#include "persistence/keyring.hpp"
#include "platform/launch_at_login.hpp"
#include "platform/system_proxy.hpp"
#include "shell/main_thread.hpp"
#include "shell/page_broadcaster.hpp"
#include "shell/web_module_loader.hpp"
#include "state/app_state.hpp"
#include "tray/tray.hpp"
#include "window/clean_quit.hpp"
#include "window/window_host.hpp"
#include "window/window_manager.hpp"

namespace norvel::lib {

struct ApplicationOptions {
  AppSettings settings;
  std::vector<std::string> argv;
  std::filesystem::path engine_program;
  std::shared_ptr<platform::SystemProxy> system_proxy;
  TestSwitches switches;
};

// The running program: every long-lived object, wired together in one place.
// Lives on the main thread from after the crash repair until the event loop
// has ended.
class Application final : public QObject {
  Q_OBJECT
 public:
  explicit Application(ApplicationOptions options);
  ~Application() override;

  // After the event loop has ended, before destruction: the default signal
  // handling returns, background work is cancelled and its threads joined
  // within a fixed limit. Work that outlasts it never holds the process: it
  // exits here with `status`.
  void shutdown(int status);

  // The setup hook: tray, network watch, engine, command surface,
  // credentials and the first window. Never fails.
  void setup();
  // A later launch of the program handed its arguments over.
  void on_second_instance(const Handover& handover);
  // The user opened the running program again (macOS dock).
  void on_reopen(bool has_visible_windows);
  // Raises whatever window the user should see now.
  void focus_existing_window();
  // Any thread.
  void clean_quit();

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void create_first_window(const char* warning, const char* field);
  void attach_bridge(shell::PageWindow& window);
  void start_network_watch();
  // The main window is shown and not minimised: the user sees what happens.
  bool main_window_watched() const;
  // What starts with the program on its own: the launch-at-login entry kept
  // in step with the switch, the connect at start, the notices' checks.
  void start_background_duties(bool signed_in);

  ApplicationOptions options_;
  std::shared_ptr<AppState> state_;
  shell::MainThread main_;
  std::unique_ptr<AsyncRuntime> async_;
  std::unique_ptr<QMenuBar> menus_;
  // The web engine, loaded when the first window is needed.
  std::unique_ptr<shell::WebModuleLoader> web_;
  std::shared_ptr<shell::PageBroadcaster> broadcaster_;
  std::shared_ptr<window::ShellWindowHost> window_host_;
  std::shared_ptr<AppHandle> app_;
  std::unique_ptr<window::CleanQuit> clean_quit_;
  std::unique_ptr<window::WindowManager> windows_;
  std::unique_ptr<tray::TrayController> tray_;
  std::shared_ptr<CredentialStore> credentials_;
  std::shared_ptr<VpnRuntime> runtime_;
  std::shared_ptr<const commands::CommandRouter> router_;
  std::shared_ptr<const ServiceFetch> fetch_;
  TaskHandle network_watch_;
  std::shared_ptr<platform::LaunchAtLogin> launch_at_login_;
  std::shared_ptr<NoticeCenter> notices_;
  std::unique_ptr<NoticeSchedule> notice_schedule_;
  TaskHandle launch_at_login_task_;
  TaskHandle connect_at_start_task_;
  std::unique_ptr<QuitSignals> quit_signals_;
  bool shut_down_ = false;
};

}  // namespace norvel::lib
