/*
 * Shows the onboarding window. An existing one is brought forward; otherwise one is built, centred
 * on the primary screen and given its page. Both paths end by sending the window stack, which goes
 * out again once a closed window is forgotten.
 */
#include <QGuiApplication>
#include <QScreen>

#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "shell/app_url.hpp"
#include "window/title_bar.hpp"
#include "window/window_manager.hpp"

namespace norvel::window {

namespace {
const Logger kLog{"window::onboarding"};
}

Status WindowManager::open_onboarding() {
  if (auto* open = find(kOnboardingLabel)) {
    // A minimised window needs showNormal() first, as show() alone would leave it minimised.
    if (open->isMinimized()) open->showNormal();
    open->show();
    open->raise();
    open->activateWindow();
    emit_window_stack(services_.app);
    return {};
  }
  auto added = add_window(kOnboardingLabel);
  if (!added) return fail(added.error());
  auto& page_window = **added;
  auto& window = page_window.widget();
  window.setFixedSize(kOnboardingWidth, kOnboardingHeight);
  window.setWindowFlag(Qt::WindowMaximizeButtonHint, false);
  window.setWindowIcon(QGuiApplication::windowIcon());
  use_transparent_title_bar(window);
  // With no screen the pointer is null and the window keeps its default place. availableGeometry()
  // leaves out taskbars and docks.
  if (auto* screen = QGuiApplication::primaryScreen()) {
    auto frame = window.frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window.move(frame.topLeft());
  }
  page_window.set_close_hook([this] {
    // Closing destroys the window; the stack is sent once it is gone from
    // the list, so both values can be computed.
    services_.main.post([this] {
      forget_window(std::string(kOnboardingLabel));
      emit_window_stack(services_.app);
    });
    return false;
  });
  auto url = shell::app_url();
  url.setFragment(QStringLiteral("/onboarding"));
  page_window.load(url);
  emit_window_stack(services_.app);
  kLog.info("onboarding window created");
  return {};
}

}  // namespace norvel::window
