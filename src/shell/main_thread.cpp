/*
 * Queues work on the thread that created the context object, and drops it once the closed flag is
 * set.
 */
#include "shell/main_thread.hpp"

#include <QCoreApplication>
#include <QThread>

namespace norvel::shell {

MainThread::MainThread() : context_(std::make_unique<QObject>()) {}

bool MainThread::is_current() const {
  return QThread::currentThread() == context_->thread();
}

void MainThread::post(std::function<void()> fn) {
  if (closed()) return;
  QMetaObject::invokeMethod(
      context_.get(),
      [fn = std::move(fn), closed = closed_] {
        // Checked again when run, since close() may come after queuing.
        if (!closed->load()) fn();
      },
      Qt::QueuedConnection);
}

void MainThread::close() {
  closed_->store(true);
}

}  // namespace norvel::shell
