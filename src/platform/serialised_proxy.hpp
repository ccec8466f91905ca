#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/system_proxy.hpp"

namespace norvel::platform {

// Runs the wrapped proxy's operations one at a time, in the order they were
// called. A clear that outlives its caller's time limit therefore finishes
// before the next set starts, and a set queued behind it is never overtaken
// by a later clear.
class SerialisedSystemProxy final : public SystemProxy {
 public:
  explicit SerialisedSystemProxy(std::unique_ptr<SystemProxy> inner);

  Status set(const std::string& host, std::uint16_t port) override;
  Status clear() override;
  Result<std::optional<ProxyEndpoint>> current() override;
  Result<bool> clear_left_behind(const ProxyEndpoint& left_behind) override;
  std::string_view backend_name() const override { return inner_->backend_name(); }
  // Fixed for the backend's life: needs no turn.
  bool available() const override { return inner_->available(); }

  // Calls running or waiting their turn.
  std::uint64_t pending() const;

 private:
  class Turn;

  std::unique_ptr<SystemProxy> inner_;
  mutable std::mutex mutex_;
  std::condition_variable turn_changed_;
  std::uint64_t next_ticket_ = 0;
  std::uint64_t serving_ = 0;
};

}  // namespace norvel::platform
