#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "platform/linux/gnome_proxy_store.hpp"
#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

// The GNOME proxy settings (org.gnome.system.proxy), which GIO, libproxy,
// Qt and the common browsers read. Each change is one write, read back
// before it counts.
class GnomeSystemProxy final : public SystemProxy {
 public:
  // `schema_dir`: compiled schemas to use instead of GIO's usual places.
  explicit GnomeSystemProxy(std::optional<std::filesystem::path> schema_dir = std::nullopt);

  Status set(const std::string& host, std::uint16_t port) override;
  // Mode none, and every protocol's host and port back to the defaults.
  Status clear() override;
  Result<std::optional<ProxyEndpoint>> current() override;
  // Protocols that still hold `left_behind` lose their host and port, in
  // whatever mode; the mode goes to none when no protocol keeps a proxy.
  Result<bool> clear_left_behind(const ProxyEndpoint& left_behind) override;
  // The name the crash record has always carried for this backend.
  std::string_view backend_name() const override { return "gsettings"; }

 private:
  GnomeProxyStore store_;
};

}  // namespace norvel::platform::linux_desktop
