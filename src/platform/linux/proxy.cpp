/*
 * Sets, clears and reports the GNOME proxy through a settings store. The changing methods follow
 * one path: build a GnomeProxyWrite, hand it to the store, read everything back and compare, and
 * log success only after that. No settings are remembered between calls, so the store's answer is
 * the sole source of truth. A mismatch after a write that reported success ends in the error from
 * not_persisted().
 */
#include "platform/linux/proxy.hpp"

#include <algorithm>
#include <utility>

#include "boot_log/log.hpp"

namespace norvel::platform::linux_desktop {

namespace {

const Logger kLog{"platform::linux::proxy"};

// The settings backend can take a write and drop it later (dconf without a
// session bus warns and exits 0): only what reads back counts.
AppError not_persisted() {
  return AppError::internal("gsettings: proxy settings did not persist");
}

// Gives all protocols the same endpoint; clear() passes none and then expects empty hosts when it
// reads back.
GnomeProxyWrite every_protocol(const std::optional<ProxyEndpoint>& endpoint,
                               std::string_view mode) {
  GnomeProxyWrite change;
  for (auto protocol : kProxyProtocols) change.protocols.push_back({protocol, endpoint});
  change.mode = mode;
  return change;
}

}  // namespace

GnomeSystemProxy::GnomeSystemProxy(std::optional<std::filesystem::path> schema_dir)
    : store_(std::move(schema_dir)) {}

Status GnomeSystemProxy::set(const std::string& host, std::uint16_t port) {
  if (!valid_proxy_host(host)) return fail(AppError::internal("invalid proxy host"));
  const ProxyEndpoint target{host, port};
  if (auto written = store_.write(every_protocol(target, "manual")); !written) return written;

  auto now = store_.read();
  if (!now) return fail(now.error());
  // Compares the whole settings, so one protocol still at its old endpoint fails the call even if
  // the mode is right.
  if (*now != GnomeProxySettings{"manual", {target, target, target}}) return fail(not_persisted());
  kLog.info("system proxy enabled", {{"host", host}, {"port", port}});
  return {};
}

Status GnomeSystemProxy::clear() {
  // Consumers that ignore the mode still see the hosts, and GIO takes port 0
  // as a port, not as "off": the hosts and ports go too.
  if (auto written = store_.write(every_protocol(std::nullopt, "none")); !written) return written;

  auto now = store_.read();
  if (!now) return fail(now.error());
  const bool hosts_gone = std::all_of(now->protocols.begin(), now->protocols.end(),
                                      [](const ProxyEndpoint& p) { return p.host.empty(); });
  // Mode and hosts decide; the ports are not compared.
  if (now->mode != "none" || !hosts_gone) return fail(not_persisted());
  kLog.info("system proxy disabled");
  return {};
}

Result<std::optional<ProxyEndpoint>> GnomeSystemProxy::current() {
  auto now = store_.read();
  if (!now) return fail(now.error());
  // The first protocol stands for the proxy as a whole. Any mode but "manual", or an empty host,
  // is a successful "no proxy", distinct from a failed read.
  const ProxyEndpoint& http = now->protocols.front();
  if (now->mode != "manual" || http.host.empty()) return std::optional<ProxyEndpoint>{};
  return std::optional<ProxyEndpoint>{http};
}

Result<bool> GnomeSystemProxy::clear_left_behind(const ProxyEndpoint& left_behind) {
  auto now = store_.read();
  if (!now) return fail(now.error());
  GnomeProxyWrite change;
  bool other_proxy = false;
  for (std::size_t i = 0; i < kProxyProtocols.size(); ++i) {
    if (now->protocols[i] == left_behind) {
      change.protocols.push_back({kProxyProtocols[i], std::nullopt});
    } else if (!now->protocols[i].host.empty()) {
      other_proxy = true;
    }
  }
  // Nothing matched, so nothing is written, and false tells the caller that no entry was cleared.
  if (change.protocols.empty()) return false;
  // A proxy the user set for another protocol keeps the mode it needs.
  if (now->mode == "manual" && !other_proxy) change.mode = "none";
  if (auto written = store_.write(change); !written) return fail(written.error());

  auto after = store_.read();
  if (!after) return fail(after.error());
  const bool still_there = std::any_of(after->protocols.begin(), after->protocols.end(),
                                       [&](const ProxyEndpoint& p) { return p == left_behind; });
  // The mode is checked only if this change set one; otherwise it is the user's and may be
  // anything.
  if (still_there || (change.mode && after->mode != *change.mode)) return fail(not_persisted());
  kLog.info("system proxy entries left behind cleared", {{"host", left_behind.host},
                                                         {"port", left_behind.port},
                                                         {"protocols", change.protocols.size()},
                                                         {"mode", after->mode}});
  return true;
}

}  // namespace norvel::platform::linux_desktop
