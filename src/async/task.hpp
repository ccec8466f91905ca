#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <memory>

namespace norvel {

// Owns a spawned task. abort() makes the task stop at its next suspension
// point; dropping the handle aborts too, so a task never outlives its owner
// by accident. finished() turns true once the coroutine has returned.
class TaskHandle {
 public:
  TaskHandle() = default;
  TaskHandle(TaskHandle&&) noexcept = default;
  TaskHandle& operator=(TaskHandle&& other) noexcept {
    if (this != &other) {
      abort();
      control_ = std::move(other.control_);
    }
    return *this;
  }
  TaskHandle(const TaskHandle&) = delete;
  TaskHandle& operator=(const TaskHandle&) = delete;
  ~TaskHandle() { abort(); }

  void abort() {
    if (!control_) return;
    // The signal is not thread-safe: emit it on the task's own strand.
    auto control = control_;
    boost::asio::post(control->strand,
                      [control] { control->signal.emit(boost::asio::cancellation_type::all); });
    control_.reset();
  }

  // Lets the task run on unowned; used when a task must outlive its slot
  // (it is the one clearing the slot).
  void detach() { control_.reset(); }

  bool finished() const { return control_ && control_->finished.load(); }
  bool valid() const { return static_cast<bool>(control_); }

 private:
  struct Control {
    explicit Control(boost::asio::strand<boost::asio::any_io_executor> s) : strand(std::move(s)) {}
    boost::asio::strand<boost::asio::any_io_executor> strand;
    boost::asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
  };

  template <class Executor>
  friend TaskHandle spawn_task(Executor executor, boost::asio::awaitable<void> task);

  std::shared_ptr<Control> control_;
};

// Starts `task` on its own strand of `executor`. An exception that escapes the
// task ends only that task.
template <class Executor>
TaskHandle spawn_task(Executor executor, boost::asio::awaitable<void> task) {
  TaskHandle handle;
  auto control = std::make_shared<TaskHandle::Control>(
      boost::asio::make_strand(boost::asio::any_io_executor(executor)));
  boost::asio::co_spawn(
      control->strand, std::move(task),
      boost::asio::bind_cancellation_slot(control->signal.slot(), [control](std::exception_ptr) {
        control->finished.store(true);
      }));
  handle.control_ = std::move(control);
  return handle;
}

}  // namespace norvel
