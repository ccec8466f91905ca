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
  std::optional<std::string> broadcast(std::string_view event,
                                       const std::string& payload_json) override {
    std::lock_guard lock(mutex_);
    if (refuse_with_) return refuse_with_;
    events_.emplace_back(std::string(event), payload_json);
    return std::nullopt;
  }

  void refuse_with(std::string error) {
    std::lock_guard lock(mutex_);
    refuse_with_ = std::move(error);
  }

  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> refuse_with_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class FakeWindows : public WindowHost {
 public:
  bool window_exists(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return open_.count(std::string(label)) > 0;
  }
  void open(const std::string& label) {
    std::lock_guard lock(mutex_);
    open_.insert(label);
  }

 private:
  mutable std::mutex mutex_;
  std::set<std::string> open_;
};

}  // namespace norvel::testing
