#pragma once

#include <QObject>
#include <QSocketNotifier>
#include <functional>
#include <memory>

#include "platform/unique_fd.hpp"
#include "state/app_error.hpp"

namespace norvel::lib {

// SIGTERM and SIGINT end the program the regular way. The handler only
// writes the signal number to a pipe; the main thread reads it and runs
// `on_signal` there.
class QuitSignals final : public QObject {
  Q_OBJECT
 public:
  explicit QuitSignals(std::function<void(int)> on_signal);
  ~QuitSignals() override;

  // Installs the handlers; an error when the pipe or a handler could not be
  // set up (the signals then keep their default action).
  Status install();

 private:
  void drain();

  std::function<void(int)> on_signal_;
  platform::Pipe pipe_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace norvel::lib
