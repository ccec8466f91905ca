#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

// A manual proxy as kioslaverc's "Proxy Settings" group holds it: the proxy
// URL without its port, a space, the port ("http://127.0.0.1 7890"). KDE's
// proxy settings page writes this form and KIO turns the last space back
// into ":port". IPv6 hosts go in brackets.
std::string kio_proxy_entry(std::string_view scheme, const ProxyEndpoint& endpoint);

// Host and port of an entry in that form, or in the plain URL form
// ("http://10.0.0.1:3128") that KIO takes as it is. Port 0 when the entry
// names none. Nothing when there is no host or the port is not a port.
std::optional<ProxyEndpoint> parse_kio_proxy_entry(std::string_view entry);

// A NoProxyFor list (comma-separated) with the loopback names it lacks
// appended, so local traffic never loops through the proxy. The user's own
// entries stay, in their order.
std::string with_loopback_bypass(std::string_view no_proxy_for);

}  // namespace norvel::platform::linux_desktop
