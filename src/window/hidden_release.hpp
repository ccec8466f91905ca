#pragma once

#include <QObject>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <functional>

namespace norvel::window {

// Gives a hidden window's page back after a while. The count starts when the
// watched window is hidden by the program and stops when it is shown; once the
// window has stayed hidden for `delay`, the page is released, unless it is
// still in use: then the question comes again after `retry`.
class HiddenPageRelease final : public QObject {
 public:
  struct Hooks {
    // True while something needs the page (checked when the delay is over).
    std::function<bool()> page_in_use;
    std::function<void()> release;
  };

  HiddenPageRelease(std::chrono::milliseconds delay, std::chrono::milliseconds retry, Hooks hooks);

  // The window to follow from now on (a newly built one replaces the last).
  void watch(QWidget& window);
  bool counting() const { return timer_.isActive(); }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void on_delay_over();

  std::chrono::milliseconds delay_;
  std::chrono::milliseconds retry_;
  Hooks hooks_;
  QPointer<QWidget> window_;
  QTimer timer_;
};

}  // namespace norvel::window
