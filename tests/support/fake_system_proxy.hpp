#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/system_proxy.hpp"

namespace norvel::testing {

// Records what the runtime asks of the system proxy; can be told to fail or
// to hang in a call.
class FakeSystemProxy : public platform::SystemProxy {
 public:
  Status set(const std::string& host, std::uint16_t port) override {
    std::this_thread::sleep_for(set_delay);
    std::lock_guard lock(mutex_);
    calls_.push_back("set " + host + ":" + std::to_string(port));
    if (set_error) return fail(*set_error);
    current_ = platform::ProxyEndpoint{host, port};
    return {};
  }
  Status clear() override {
    std::lock_guard lock(mutex_);
    calls_.push_back("clear");
    current_.reset();
    return {};
  }
  Result<std::optional<platform::ProxyEndpoint>> current() override {
    std::lock_guard lock(mutex_);
    return current_;
  }
  std::string_view backend_name() const override { return "fake"; }
  bool available() const override { return settable; }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

  std::optional<AppError> set_error;
  // False: a desktop without a proxy setting the program can write.
  bool settable = true;
  std::chrono::milliseconds set_delay{0};

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::optional<platform::ProxyEndpoint> current_;
};

}  // namespace norvel::testing
