#include "platform/system_proxy.hpp"

#include <arpa/inet.h>

#include "boot_log/log.hpp"
#include "persistence/config_file.hpp"
#include "platform/linux/proxy.hpp"
#include "platform/macos/proxy.hpp"
#include "platform/proxy_record.hpp"
#include "platform/serialised_proxy.hpp"

namespace norvel::platform {

namespace {
const Logger kLog{"platform::system_proxy"};
}  // namespace

Result<bool> SystemProxy::clear_left_behind(const ProxyEndpoint& left_behind) {
  auto now = current();
  if (!now) return fail(now.error());
  if (*now != left_behind) return false;
  if (auto cleared = clear(); !cleared) return fail(cleared.error());
  return true;
}

bool valid_proxy_host(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F || c == '"' || c == '\'' || c == '\\' || c == '#') {
      return false;
    }
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "::1") return true;
  in_addr address{};
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::shared_ptr<SystemProxy> make_system_proxy() {
#ifdef __APPLE__
  std::unique_ptr<SystemProxy> backend = std::make_unique<macos::MacosSystemProxy>();
#else
  std::unique_ptr<SystemProxy> backend = std::make_unique<linux_desktop::GnomeSystemProxy>();
#endif
  if (auto dir = data_dir()) {
    backend = std::make_unique<RecordingSystemProxy>(std::move(backend), *dir);
  } else {
    kLog.warn("no data directory; system proxy changes are not recorded",
              {{"e", dir.error().debug()}});
  }
  return std::make_shared<SerialisedSystemProxy>(std::move(backend));
}

}  // namespace norvel::platform
