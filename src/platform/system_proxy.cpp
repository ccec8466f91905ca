/*
 * Assembles the proxy object the program uses and holds the default repair and two host checks.
 * make_system_proxy stacks its layers from the inside out: the platform's backend, a recorder when
 * there is a data directory, then the serialiser. With the serialiser outermost, the record write
 * and the settings change of one call fall within the same turn.
 */
#include "platform/system_proxy.hpp"

#include <arpa/inet.h>

#include "boot_log/log.hpp"
#include "persistence/config_file.hpp"
#include "platform/linux/desktop_session.hpp"
#include "platform/linux/kde_proxy.hpp"
#include "platform/linux/proxy.hpp"
#include "platform/macos/proxy.hpp"
#include "platform/proxy_record.hpp"
#include "platform/serialised_proxy.hpp"
#include "platform/unavailable_proxy.hpp"

namespace norvel::platform {

namespace {
const Logger kLog{"platform::system_proxy"};

#ifndef __APPLE__
// The proxy setting the applications of this desktop session read.
std::unique_ptr<SystemProxy> desktop_session_proxy() {
  using namespace linux_desktop;
  const DesktopFacts facts = desktop_facts();
  const ProxyBackendChoice choice = choose_proxy_backend(facts);
  std::unique_ptr<SystemProxy> backend;
  switch (choice.kind) {
    case ProxyBackendKind::GnomeSettings:
      backend = std::make_unique<GnomeSystemProxy>();
      break;
    case ProxyBackendKind::Kde:
      backend = std::make_unique<KdeSystemProxy>(kde_proxy_tools(choice.kde_tools.value_or(6)));
      break;
    case ProxyBackendKind::None:
      backend = std::make_unique<UnavailableSystemProxy>();
      break;
  }
  kLog.info("system proxy backend",
            {{"backend", backend->backend_name()},
             {"desktop", facts.current_desktop},
             {"kde_tools", choice.kde_tools ? std::to_string(*choice.kde_tools) : ""}});
  return backend;
}
#endif

}  // namespace

Result<bool> SystemProxy::clear_left_behind(const ProxyEndpoint& left_behind) {
  auto now = current();
  if (!now) return fail(now.error());
  if (*now != left_behind) return false;
  if (auto cleared = clear(); !cleared) return fail(cleared.error());
  return true;
}

bool valid_proxy_host(std::string_view host) {
  // 253 characters is the longest a DNS name can be in text form.
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and fall under the 0x20
    // limit; the cast lets it pass.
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
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(host);
  if (::inet_pton(AF_INET, text.c_str(), &address) != 1) return false;
  return (ntohl(address.s_addr) >> 24) == 127;
}

std::shared_ptr<SystemProxy> make_system_proxy() {
#ifdef __APPLE__
  std::unique_ptr<SystemProxy> backend = std::make_unique<macos::MacosSystemProxy>();
#else
  std::unique_ptr<SystemProxy> backend = desktop_session_proxy();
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
