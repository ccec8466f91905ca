#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/linux/kioslaverc_store.hpp"
#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

// The proxy settings KDE's applications read (KIO, kioslaverc), stored the
// way KDE's own proxy settings page stores a manual proxy. Each change is
// read back before it counts; then running applications are told to
// re-read it, and a failed announcement is only logged, because the stored
// settings are what every application starting from then on reads.
class KdeSystemProxy final : public SystemProxy {
 public:
  explicit KdeSystemProxy(KdeProxyTools tools);

  // Manual mode with HTTP, HTTPS and SOCKS at host:port; loopback added to
  // the user's NoProxyFor list, which otherwise stays as it was.
  Status set(const std::string& host, std::uint16_t port) override;
  // No proxy, and the HTTP, HTTPS and SOCKS entries emptied. NoProxyFor
  // stays: without a proxy it does nothing, and which of its loopback
  // names were the user's own is not known.
  Status clear() override;
  // The HTTP entry in manual mode.
  Result<std::optional<ProxyEndpoint>> current() override;
  // Entries that still hold `left_behind` are emptied, in whatever mode;
  // the mode goes to none when manual and no proxy entry is left.
  Result<bool> clear_left_behind(const ProxyEndpoint& left_behind) override;
  std::string_view backend_name() const override { return "kioslaverc"; }

 private:
  Status write_all(const std::vector<std::pair<std::string_view, std::string>>& changes) const;
  void announce() const;

  KioslavercStore store_;
};

}  // namespace norvel::platform::linux_desktop
