#pragma once

#include <chrono>
#include <functional>

#include "async/limits.hpp"
#include "ipc/hosts.hpp"
#include "shell/main_thread.hpp"
#include "window/window_manager.hpp"

namespace norvel::window {

// The windows as the core reaches them from command tasks: each call is
// carried out on the main thread and waited for.
class ShellWindowHost final : public WindowHost {
 public:
  ShellWindowHost(shell::MainThread& main, std::function<void()> clean_quit,
                  std::chrono::milliseconds limit = limits::kWindowCall);

  // The windows are made after the handle that needs this host; attached
  // once, before any other thread can call in.
  void attach(WindowManager& windows) { windows_ = &windows; }

  bool window_exists(std::string_view label) const override;
  Status show_main() override;
  Status hide_main_to_tray() override;
  Status open_onboarding() override;
  std::optional<std::string> request_close(std::string_view label) override;
  void page_loaded(std::string_view label) override;
  Status copy_text(const std::string& text) override;
  void clean_quit() override;

 private:
  Status on_main(const char* what, std::function<Status(WindowManager&)> work);

  shell::MainThread& main_;
  WindowManager* windows_ = nullptr;
  std::function<void()> clean_quit_;
  std::chrono::milliseconds limit_;
};

}  // namespace norvel::window
