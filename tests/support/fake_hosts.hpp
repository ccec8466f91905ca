/*
 * Provides in-memory doubles for the two host interfaces: one takes broadcast events, the other
 * window operations. Each double keeps its data behind its own mutex, so code under test may call
 * it from other threads while a test reads. Tests arrange failures first, run the code, then read
 * back copies of what was recorded.
 */
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ipc/hosts.hpp"

namespace norvel::testing {

// Records every event it is asked to broadcast; can be told to refuse.
class RecordingBroadcaster : public Broadcaster {
 public:
  // Returns nothing on success and the error text on refusal. A refused event is not recorded, so
  // `events` lists only those that were accepted.
  std::optional<std::string> broadcast(std::string_view event,
                                       const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    if (refuse_with_) return refuse_with_;
    events_.emplace_back(std::string(event), payload_json);
    return std::nullopt;
  }

  // The refusal stays in force for all later broadcasts.
  void refuse_with(std::string error) {
    std::lock_guard lock(mutex_);
    refuse_with_ = std::move(error);
  }

  // Returns a copy made under the lock, so the caller can walk it while further events arrive.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The payloads of one event, in order.
  std::vector<std::string> payloads(std::string_view event) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& [name, payload] : events_) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refuse_with_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Windows as a set of labels. Every operation is recorded by name ("show_main",
// "close onboarding", "page_loaded main", …) and can be told to fail.
class FakeWindows : public WindowHost {
 public:
  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return open_.count(std::string(label)) > 0;
  }
  // Sets up an open window without leaving an entry in `calls`.
  void open(const std::string& label) {
    std::lock_guard lock(mutex_);
    open_.insert(label);
  }

  Status show_main() override {
    // `record` takes the mutex itself and must finish before the lock below, since a std::mutex
    // locked twice by one thread is undefined behavior. The call is therefore listed even when it
    // then fails.
    record("show_main");
    std::lock_guard lock(mutex_);
    if (show_error_) return fail(*show_error_);
    open_.insert("main");
    return {};
  }
  Status hide_main_to_tray() override {
    record("hide_main_to_tray");
    std::lock_guard lock(mutex_);
    if (hide_error_) return fail(*hide_error_);
    // The label set is untouched: a main window hidden to the tray still exists.
    return {};
  }
  Status open_onboarding() override {
    record("open_onboarding");
    std::lock_guard lock(mutex_);
    open_.insert("onboarding");
    return {};
  }
  std::optional<std::string> request_close(std::string_view label) override {
    record("close " + std::string(label));
    std::lock_guard lock(mutex_);
    // A refused close leaves the window open. Closing a label that is not open succeeds, as the
    // erase then removes nothing.
    if (close_error_) return close_error_;
    open_.erase(std::string(label));
    return std::nullopt;
  }
  void page_loaded(std::string_view label) override { record("page_loaded " + std::string(label)); }
  Status copy_text(const std::string& text) override {
    record("copy_text " + text);
    return {};
  }
  void clean_quit() override { record("clean_quit"); }

  void fail_show(AppError error) {
    std::lock_guard lock(mutex_);
    show_error_ = std::move(error);
  }
  void fail_hide(AppError error) {
    std::lock_guard lock(mutex_);
    hide_error_ = std::move(error);
  }
  void fail_close(std::string error) {
    std::lock_guard lock(mutex_);
    close_error_ = std::move(error);
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  // Locks the mutex, so no caller may hold it already.
  void record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::set<std::string> open_;
  std::vector<std::string> calls_;
  std::optional<AppError> show_error_;
  std::optional<AppError> hide_error_;
  std::optional<std::string> close_error_;
};

}  // namespace norvel::testing
