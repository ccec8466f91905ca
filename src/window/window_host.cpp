/*
 * Carries window and clipboard work to the main thread and waits up to limit_ for the answer.
 * Calls that return the window manager's Status share on_main(), which fails when no windows are
 * attached or no answer came. The existence query and the quit callback run on the caller's own
 * thread instead.
 */
#include "window/window_host.hpp"

#include <QClipboard>
#include <QGuiApplication>

namespace norvel::window {

ShellWindowHost::ShellWindowHost(shell::MainThread& main, std::function<void()> clean_quit,
                                 std::chrono::milliseconds limit)
    : main_(main), clean_quit_(std::move(clean_quit)), limit_(limit) {}

Status ShellWindowHost::on_main(const char* what, std::function<Status(WindowManager&)> work) {
  if (!windows_) return fail(AppError::internal(std::string(what) + ": no windows yet"));
  // The closure owns its copies, so it needs nothing from this frame should the wait end first.
  auto outcome =
      main_.call([windows = windows_, work = std::move(work)] { return work(*windows); }, limit_);
  if (!outcome) return fail(AppError::internal(std::string(what) + ": main thread unavailable"));
  // The outer layer says whether the main thread answered; the inner Status is the work's own.
  return std::move(*outcome);
}

bool ShellWindowHost::window_exists(std::string_view label) const {
  return windows_ && windows_->exists(label);
}

Status ShellWindowHost::show_main() {
  return on_main("show main", [](WindowManager& w) { return w.show_main(); });
}

Status ShellWindowHost::hide_main_to_tray() {
  return on_main("hide main", [](WindowManager& w) { return w.hide_main_to_tray(); });
}

Status ShellWindowHost::open_onboarding() {
  return on_main("open onboarding", [](WindowManager& w) { return w.open_onboarding(); });
}

std::optional<std::string> ShellWindowHost::request_close(std::string_view label) {
  // An empty result means no error, so before attach() a close request is simply nothing to do.
  if (!windows_) return std::nullopt;
  auto outcome = main_.call(
      [windows = windows_, label = std::string(label)] { return windows->request_close(label); },
      limit_);
  if (!outcome) return std::string("main thread unavailable");
  return *outcome;
}

void ShellWindowHost::page_loaded(std::string_view label) {
  if (!windows_) return;
  main_.call(
      [windows = windows_, label = std::string(label)] {
        windows->did_load(label);
        // Nobody reads this value, and a timeout goes unreported too.
        return true;
      },
      limit_);
}

Status ShellWindowHost::copy_text(const std::string& text) {
  auto outcome = main_.call(
      [text] {
        auto* clipboard = QGuiApplication::clipboard();
        if (clipboard == nullptr) return false;
        clipboard->setText(QString::fromStdString(text));
        return true;
      },
      limit_);
  if (!outcome) return fail(AppError::internal("copy text: main thread unavailable"));
  if (!*outcome) return fail(AppError::internal("copy text: no clipboard"));
  return {};
}

void ShellWindowHost::clean_quit() {
  if (clean_quit_) clean_quit_();
}

}  // namespace norvel::window
