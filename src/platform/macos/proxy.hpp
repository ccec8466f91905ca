#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "async/limits.hpp"
#include "platform/system_proxy.hpp"

namespace norvel::platform::macos {

// Where the tools live; tests point these at fakes.
struct ProxyTools {
  std::filesystem::path networksetup = "/usr/sbin/networksetup";
  std::filesystem::path scutil = "/usr/sbin/scutil";
  // For each single run of a tool.
  std::chrono::milliseconds call_limit = limits::kBlockingPlatformStep;
};

// The per-service proxy settings through networksetup, with scutil writing
// the dynamic store's global proxy dictionary as the fallback (and always
// as the last step of clearing).
class MacosSystemProxy final : public SystemProxy {
 public:
  explicit MacosSystemProxy(ProxyTools tools = {});

  Status set(const std::string& host, std::uint16_t port) override;
  Status clear() override;
  // The effective proxies as `scutil --proxy` prints them.
  Result<std::optional<ProxyEndpoint>> current() override;
  std::string_view backend_name() const override { return "networksetup"; }

 private:
  Result<std::vector<std::string>> list_network_services() const;
  Status run_networksetup(const std::vector<std::string>& args) const;
  Status run_scutil(const std::string& script) const;
  Status enable_via_scutil(const std::string& host, std::uint16_t port) const;

  ProxyTools tools_;
};

}  // namespace norvel::platform::macos
