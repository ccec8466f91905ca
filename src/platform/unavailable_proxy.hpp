#pragma once

#include "platform/system_proxy.hpp"

namespace norvel::platform {

// The backend of a desktop whose proxy setting this program cannot change
// (XFCE, LXQt, a bare window manager): it says so through available() and
// refuses every set, so nothing ever claims the desktop was pointed at the
// engine.
class UnavailableSystemProxy final : public SystemProxy {
 public:
  Status set(const std::string& host, std::uint16_t port) override;
  // Nothing was ever set, so nothing is left to turn off.
  Status clear() override { return {}; }
  Result<std::optional<ProxyEndpoint>> current() override { return std::optional<ProxyEndpoint>{}; }
  std::string_view backend_name() const override { return "none"; }
  bool available() const override { return false; }
};

}  // namespace norvel::platform
