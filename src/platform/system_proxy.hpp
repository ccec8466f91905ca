#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.hpp"

namespace norvel::platform {

struct ProxyEndpoint {
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyEndpoint&, const ProxyEndpoint&) = default;
};

// The machine's proxy settings. Every call blocks until the platform has
// taken the change (or refused it); callers run them on the blocking pool.
class SystemProxy {
 public:
  virtual ~SystemProxy() = default;

  // False when this desktop has no proxy setting the program can write:
  // connecting then leaves the proxy to be set by hand.
  virtual bool available() const { return true; }

  // Points the HTTP, HTTPS and SOCKS proxies at host:port.
  virtual Status set(const std::string& host, std::uint16_t port) = 0;
  // Turns the proxies off.
  virtual Status clear() = 0;
  // Where the HTTP proxy points now; nothing when no proxy is on.
  virtual Result<std::optional<ProxyEndpoint>> current() = 0;
  // Start-up repair after a run that died without clearing: turns off what
  // still points at `left_behind` (where that run set the proxy), whatever
  // the on/off switch says, and leaves settings pointing elsewhere alone.
  // True when something was turned off. By default: a clear when the
  // current proxy is `left_behind`.
  virtual Result<bool> clear_left_behind(const ProxyEndpoint& left_behind);
  // A short name for logs and the crash record ("networksetup", "gsettings").
  virtual std::string_view backend_name() const = 0;
};

// Hosts end up inside tool scripts and settings values: refuse anything that
// could carry a second command or a second value.
bool valid_proxy_host(std::string_view host);

// True for 127.0.0.0/8, ::1 and localhost.
bool is_loopback_host(std::string_view host);

// The backend of this platform (networksetup + scutil on macOS; on Linux the
// setting the desktop session's applications read, see
// linux/desktop_session.hpp), recording every set in the data directory and
// running one operation at a time, in call order. Shared so that a call
// outliving its caller's time limit keeps the object alive.
std::shared_ptr<SystemProxy> make_system_proxy();

}  // namespace norvel::platform
