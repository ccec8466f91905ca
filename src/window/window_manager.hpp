#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "ipc/app_handle.hpp"
#include "shell/main_thread.hpp"
#include "shell/web_module.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"
#include "window/hidden_release.hpp"

namespace norvel::window {

using namespace std::chrono_literals;

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kLoginLabel = "login";
inline constexpr std::string_view kOnboardingLabel = "onboarding";

inline constexpr int kMainWidth = 1080;
inline constexpr int kMainHeight = 720;
inline constexpr int kMainMinWidth = 960;
inline constexpr int kMainMinHeight = 600;
inline constexpr int kMainMaxWidth = 1600;
inline constexpr int kMainMaxHeight = 1000;
inline constexpr int kOnboardingWidth = 640;
inline constexpr int kOnboardingHeight = 540;
inline constexpr auto kRendererWatchdogDelay = 15s;
// Leaving full screen animates; the window is hidden once that is over.
inline constexpr auto kFullScreenHideDelay = 650ms;

inline constexpr const char* kRendererTimeoutTitle = "NorvelVPN 暂时无法打开";
inline constexpr const char* kRendererTimeoutText =
    "界面加载超时，已为你隐藏错误页面。\n\n请重新启动NorvelVPN；如果仍然出现，请重新安装最新版。"
    "诊断日志已写入 portable/logs。";
inline constexpr const char* kRendererTimeoutQuit = "退出应用";
inline constexpr const char* kRendererTimeoutLater = "稍后再试";

// A main window that came back smaller than its minimum is reset.
bool needs_size_repair(int logical_width, int logical_height);

// Whether a renderer watchdog that has waited its delay acts now: the page
// has not reported, the window is wanted, the start was not silent, and no
// other watchdog of this window instance has acted.
bool renderer_watchdog_claims(WindowFlags& flags);

struct WindowServices {
  AppState& state;
  const AppHandle& app;
  AsyncRuntime& async;
  shell::MainThread& main;
  // A new page window; the first one starts the web engine.
  std::function<Result<std::unique_ptr<shell::PageWindow>>(std::string label)> create_window;
  // Publishes the bridge on a new window's page.
  std::function<void(shell::PageWindow&)> attach_bridge;
  // Gives a new window the application menus' shortcuts.
  std::function<void(QWidget&)> adopt_menus;
  std::function<void()> clean_quit;
  std::chrono::milliseconds renderer_watchdog_delay = kRendererWatchdogDelay;
  // True while the page of this window waits for an answer from the native
  // side (its page is then not released).
  std::function<bool(shell::PageWindow&)> page_waiting = {};
  // Runs once the last page window is gone: the web engine's profile goes too.
  std::function<void()> release_web_engine = {};
  std::chrono::milliseconds release_hidden_after = limits::kReleaseHiddenPage;
  std::chrono::milliseconds release_retry = limits::kReleaseRetry;
};

// The program's labelled windows. Everything but exists() runs on the main
// thread.
class WindowManager {
 public:
  explicit WindowManager(WindowServices services);
  WindowManager(const WindowManager&) = delete;
  WindowManager& operator=(const WindowManager&) = delete;
  ~WindowManager();

  // Any thread.
  bool exists(std::string_view label) const;

  QWidget* find(std::string_view label) const;
  Status create_main_window();
  Status show_main();
  // Shows the main window at `route` (a path of the page): a page being
  // built starts there, a page already there is told to go there.
  Status show_main_at(std::string_view route);
  void did_load(std::string_view label);
  Status hide_main_to_tray();
  Status open_onboarding();
  // The platform's error text when the close request failed.
  std::optional<std::string> request_close(std::string_view label);
  void focus_existing_window();
  // Every window goes, without events (the program is ending).
  void destroy_all();

 private:
  Result<shell::PageWindow*> add_window(std::string_view label);
  void forget_window(const std::string& label);
  bool on_main_close_request();
  void spawn_renderer_watchdog();
  void on_renderer_watchdog();
  void repair_main_size(QWidget& window);
  // Destroys a "login" window when one exists, then sends the window stack.
  void settle_login_window();
  bool main_page_in_use();
  // Destroys the hidden main window and its page, keeping the page's address
  // so the next main window starts where this one was.
  void release_main_page();

  WindowServices services_;
  std::map<std::string, std::unique_ptr<shell::PageWindow>, std::less<>> windows_;
  mutable std::mutex labels_mutex_;
  std::set<std::string, std::less<>> labels_;
  // Where the next main page starts (a released page's address, or a route
  // asked for before the page exists); the start page otherwise.
  std::optional<QUrl> main_start_url_;
  std::unique_ptr<HiddenPageRelease> hidden_release_;
  // Moves on when a main window is built or released: a renderer watchdog
  // acts only for the window it was started for.
  int main_generation_ = 0;
  // Shared with watchdog tasks that may outlive this object.
  // Read by tasks on the workers as well as on the main thread.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

}  // namespace norvel::window
