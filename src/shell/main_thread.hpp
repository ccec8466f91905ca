#pragma once

#include <QObject>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>

// The Qt main thread as other threads reach it: post work there, or run work
// there and wait for its result.
namespace norvel::shell {

class MainThread {
 public:
  // Created on the main thread, before any worker may post.
  MainThread();
  MainThread(const MainThread&) = delete;
  MainThread& operator=(const MainThread&) = delete;

  bool is_current() const;

  // Runs `fn` later on the main thread, also when called from it. Work
  // posted after close() is dropped.
  void post(std::function<void()> fn);

  // Runs `fn` on the main thread and returns its result: at once when called
  // there, otherwise once the main thread has run it. Nothing when the main
  // thread did not run it within `limit` or the event loop has ended; the
  // work may then still run later, unobserved.
  template <class F>
  auto call(F fn, std::chrono::milliseconds limit) -> std::optional<
      std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>>;

  // The event loop has ended: waiting callers are released and later posts
  // are dropped.
  void close();
  bool closed() const { return closed_->load(); }

 private:
  template <class R>
  struct Slot {
    std::mutex mutex;
    std::condition_variable ready;
    std::optional<R> value;
  };

  std::unique_ptr<QObject> context_;
  std::shared_ptr<std::atomic<bool>> closed_ = std::make_shared<std::atomic<bool>>(false);
};

template <class F>
auto MainThread::call(F fn, std::chrono::milliseconds limit) -> std::optional<
    std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>> {
  using R =
      std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, bool, std::invoke_result_t<F>>;
  auto run = [fn = std::move(fn)]() mutable -> R {
    if constexpr (std::is_void_v<std::invoke_result_t<F>>) {
      fn();
      return true;
    } else {
      return fn();
    }
  };
  if (is_current()) return run();
  if (closed()) return std::nullopt;
  auto slot = std::make_shared<Slot<R>>();
  post([slot, run = std::move(run)]() mutable {
    R value = run();
    std::lock_guard lock(slot->mutex);
    slot->value.emplace(std::move(value));
    slot->ready.notify_all();
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(slot->mutex);
  // Short slices, so a close() in between is noticed without a shared lock.
  while (!slot->value && !closed()) {
    if (slot->ready.wait_until(lock, std::min(deadline, std::chrono::steady_clock::now() +
                                                            std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= deadline) {
      break;
    }
  }
  if (!slot->value) return std::nullopt;
  return std::move(slot->value);
}

}  // namespace norvel::shell
