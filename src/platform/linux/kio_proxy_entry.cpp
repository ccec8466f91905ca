/*
 * Turns a proxy endpoint into the text of a kioslaverc entry and back, and completes a bypass list
 * with loopback names. The reader accepts more than the writer produces: it drops a scheme, a path
 * and brackets, and takes the port after a space or after a colon. The functions work on their
 * arguments alone and share no state, so they can be called in any order.
 */
#include "platform/linux/kio_proxy_entry.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <vector>

#include "platform/process_run.hpp"

namespace norvel::platform::linux_desktop {

namespace {

constexpr std::array<std::string_view, 3> kLoopbackBypass = {"localhost", "127.0.0.1", "::1"};

// Folds ASCII letters only, whatever the locale; the four-iterator std::equal also makes texts of
// different length unequal.
bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
    return lower(x) == lower(y);
  });
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  std::uint16_t port = 0;
  const auto* end = text.data() + text.size();
  auto parsed = std::from_chars(text.data(), end, port);
  // from_chars stops at the first non-digit, so the end check is what rejects "80x"; 65536 fails
  // as out of range for 16 bits.
  if (text.empty() || parsed.ec != std::errc{} || parsed.ptr != end) return std::nullopt;
  return port;
}

}  // namespace

std::string kio_proxy_entry(std::string_view scheme, const ProxyEndpoint& endpoint) {
  const bool ipv6 = endpoint.host.find(':') != std::string::npos;
  const std::string host = ipv6 ? "[" + endpoint.host + "]" : endpoint.host;
  return std::string(scheme) + "://" + host + " " + std::to_string(endpoint.port);
}

std::optional<ProxyEndpoint> parse_kio_proxy_entry(std::string_view entry) {
  entry = trim_ascii(entry);
  if (auto scheme_end = entry.find("://"); scheme_end != std::string_view::npos) {
    entry.remove_prefix(scheme_end + 3);
  }
  std::optional<std::string_view> port_text;
  if (auto space = entry.rfind(' '); space != std::string_view::npos) {
    port_text = entry.substr(space + 1);
    entry = trim_ascii(entry.substr(0, space));
  }
  entry = entry.substr(0, entry.find('/'));
  if (!port_text) {
    // host:port or [v6]:port; a bare IPv6 address has colons but no port.
    const auto colon = entry.rfind(':');
    const bool has_port =
        colon != std::string_view::npos &&
        (entry.starts_with('[') ? colon > 0 && entry[colon - 1] == ']' : entry.find(':') == colon);
    if (has_port) {
      port_text = entry.substr(colon + 1);
      entry = entry.substr(0, colon);
    }
  }
  if (entry.size() >= 2 && entry.front() == '[' && entry.back() == ']') {
    entry = entry.substr(1, entry.size() - 2);
  }
  if (entry.empty()) return std::nullopt;
  std::uint16_t port = 0;
  if (port_text) {
    auto parsed = parse_port(*port_text);
    if (!parsed) return std::nullopt;
    port = *parsed;
  }
  return ProxyEndpoint{std::string(entry), port};
}

std::string with_loopback_bypass(std::string_view no_proxy_for) {
  // Views into the caller's text and the constants above; characters are copied only when the list
  // is joined.
  std::vector<std::string_view> entries;
  while (!no_proxy_for.empty()) {
    const auto comma = no_proxy_for.find(',');
    if (auto entry = trim_ascii(no_proxy_for.substr(0, comma)); !entry.empty()) {
      entries.push_back(entry);
    }
    if (comma == std::string_view::npos) break;
    no_proxy_for.remove_prefix(comma + 1);
  }
  for (auto name : kLoopbackBypass) {
    const bool listed = std::any_of(entries.begin(), entries.end(), [&](std::string_view entry) {
      return same_ignoring_case(entry, name);
    });
    if (!listed) entries.push_back(name);
  }
  std::string list;
  for (auto entry : entries) {
    if (!list.empty()) list += ',';
    list += entry;
  }
  return list;
}

}  // namespace norvel::platform::linux_desktop
