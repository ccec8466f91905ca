#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

// The protocols of org.gnome.system.proxy this program points at its engine.
inline constexpr std::array<std::string_view, 3> kProxyProtocols = {"http", "https", "socks"};

// What the GNOME proxy settings hold now.
struct GnomeProxySettings {
  std::string mode;  // "none", "manual" or "auto"
  // Host and port of each protocol, in kProxyProtocols order; an empty host
  // means the protocol has no proxy.
  std::array<ProxyEndpoint, kProxyProtocols.size()> protocols;

  friend bool operator==(const GnomeProxySettings&, const GnomeProxySettings&) = default;
};

// One protocol's host and port: pointed at an endpoint, or back to the
// schema's defaults (no host).
struct ProtocolWrite {
  std::string_view protocol;
  std::optional<ProxyEndpoint> endpoint;
};

struct GnomeProxyWrite {
  std::vector<ProtocolWrite> protocols;
  std::optional<std::string_view> mode;
};

// Whether GIO's usual places hold org.gnome.system.proxy with every key the
// store uses.
bool gnome_proxy_schema_installed();

// org.gnome.system.proxy through GIO. Every call is self-contained and
// confined to the calling thread, so calls may come from any thread of the
// blocking pool and never need a main loop.
class GnomeProxyStore {
 public:
  // Compiled schemas to look the proxy schema up in; nothing: GIO's usual
  // places.
  explicit GnomeProxyStore(std::optional<std::filesystem::path> schema_dir = std::nullopt);

  Result<GnomeProxySettings> read() const;
  // Lands in the settings backend as one change (no reader sees half of it)
  // and is flushed to storage before this returns. The backend may still
  // drop it (dconf without a session bus does): read it back to know.
  Status write(const GnomeProxyWrite& change) const;

 private:
  std::optional<std::filesystem::path> schema_dir_;
};

}  // namespace norvel::platform::linux_desktop
