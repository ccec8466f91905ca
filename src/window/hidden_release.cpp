/*
 * Follows one window's show and hide events and drives a single-shot timer with them. When the
 * timer fires, on_delay_over looks at the window again and then releases the page, asks again
 * later or does nothing.
 */
#include "window/hidden_release.hpp"

#include <QEvent>

namespace norvel::window {

HiddenPageRelease::HiddenPageRelease(std::chrono::milliseconds delay,
                                     std::chrono::milliseconds retry, Hooks hooks)
    : delay_(delay), retry_(retry), hooks_(std::move(hooks)) {
  timer_.setSingleShot(true);
  connect(&timer_, &QTimer::timeout, this, [this] { on_delay_over(); });
}

void HiddenPageRelease::watch(QWidget& window) {
  // The pointer is null if the last window was destroyed meanwhile; a count begun for it is
  // dropped as well.
  if (window_) window_->removeEventFilter(this);
  timer_.stop();
  window_ = &window;
  window.installEventFilter(this);
}

bool HiddenPageRelease::eventFilter(QObject* watched, QEvent* event) {
  if (watched == window_) {
    if (event->type() == QEvent::Show) {
      timer_.stop();
    } else if (event->type() == QEvent::Hide && !event->spontaneous()) {
      // A spontaneous hide is the desktop minimising the window: it stays
      // the user's open window, so its page is kept.
      timer_.start(delay_);
    }
  }
  // Events are only observed here: the base class returns false, so the window still receives
  // them.
  return QObject::eventFilter(watched, event);
}

void HiddenPageRelease::on_delay_over() {
  if (!window_ || window_->isVisible()) return;
  if (hooks_.page_in_use && hooks_.page_in_use()) {
    timer_.start(retry_);
    return;
  }
  if (hooks_.release) hooks_.release();
}

}  // namespace norvel::window
