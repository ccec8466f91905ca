/*
 * Points KDE's proxy settings at an endpoint, clears them, or removes just the entries that still
 * name a given endpoint. Each change is a list of keys and values that write_all() applies in list
 * order, so the place of ProxyType in the list decides what a reader can see midway. The settings
 * are then read back and compared, and only when they hold are running applications told and
 * success returned.
 */
#include "platform/linux/kde_proxy.hpp"

#include <algorithm>
#include <utility>

#include "boot_log/log.hpp"
#include "platform/linux/kio_proxy_entry.hpp"
#include "state/debug_text.hpp"

namespace norvel::platform::linux_desktop {

namespace {

const Logger kLog{"platform::linux::kde_proxy"};

// kwriteconfig exits 0 even when KConfig could not save: only what reads
// back counts.
AppError not_persisted() {
  return AppError::internal("kioslaverc: proxy settings did not persist");
}

// How KConfig reads a boolean entry.
bool config_true(std::string_view value) {
  return value == "true" || value == "on" || value == "yes" || value == "1";
}

}  // namespace

KdeSystemProxy::KdeSystemProxy(KdeProxyTools tools) : store_(std::move(tools)) {}

// Stops at the first failure and leaves the earlier writes in place. The keys are views, so what
// they point at must outlive the list.
Status KdeSystemProxy::write_all(
    const std::vector<std::pair<std::string_view, std::string>>& changes) const {
  for (const auto& [key, value] : changes) {
    if (auto written = store_.write(key, value); !written) return written;
  }
  return {};
}

// A failure is only logged: the callers have already read the settings back as stored, so the
// change itself succeeded.
void KdeSystemProxy::announce() const {
  if (auto sent = store_.announce_change(); !sent) {
    kLog.warn("running KDE applications were not told to re-read the proxy settings",
              {{"e", sent.error().debug()}});
  }
}

Status KdeSystemProxy::set(const std::string& host, std::uint16_t port) {
  if (!valid_proxy_host(host)) return fail(AppError::internal("invalid proxy host"));
  // Both values are read before anything is written, so a failed read leaves the settings as they
  // were.
  auto no_proxy_for = store_.read("NoProxyFor");
  if (!no_proxy_for) return fail(no_proxy_for.error());
  auto reversed = store_.read("ReversedException");
  if (!reversed) return fail(reversed.error());

  const ProxyEndpoint target{host, port};
  std::vector<std::pair<std::string_view, std::string>> changes;
  // These entries must stay first in `changes` and in key order, because the check after the write
  // compares entries[i] with changes[i].
  for (std::size_t i = 0; i < kKioProxyKeys.size(); ++i) {
    changes.emplace_back(kKioProxyKeys[i], kio_proxy_entry(kKioProxySchemes[i], target));
  }
  const std::string bypass = with_loopback_bypass(*no_proxy_for);
  if (bypass != *no_proxy_for) changes.emplace_back("NoProxyFor", bypass);
  // Reversed, NoProxyFor lists the only hosts that use the proxy: everything
  // but loopback would go direct.
  if (config_true(*reversed)) changes.emplace_back("ReversedException", "false");
  // The mode last: no reader sees manual mode with entries half written.
  changes.emplace_back("ProxyType", kKioManualProxy);
  if (auto written = write_all(changes); !written) return written;

  auto now = store_.read();
  if (!now) return fail(now.error());
  bool entries_hold = true;
  for (std::size_t i = 0; i < kKioProxyKeys.size(); ++i) {
    entries_hold = entries_hold && now->entries[i] == changes[i].second;
  }
  // `bypass` is compared even when it was not written, since it then equals the value read at the
  // start.
  if (now->type != kKioManualProxy || !entries_hold || now->no_proxy_for != bypass ||
      config_true(now->reversed_exception)) {
    return fail(not_persisted());
  }
  announce();
  kLog.info("system proxy enabled", {{"host", host}, {"port", port}});
  return {};
}

Status KdeSystemProxy::clear() {
  // The mode first: no reader keeps manual mode while its entries go.
  std::vector<std::pair<std::string_view, std::string>> changes = {
      {"ProxyType", std::string(kKioNoProxy)}};
  // An empty value stands for no proxy, as current() also reads it. NoProxyFor and
  // ReversedException are left as they are.
  for (auto key : kKioProxyKeys) changes.emplace_back(key, "");
  if (auto written = write_all(changes); !written) return written;

  auto now = store_.read();
  if (!now) return fail(now.error());
  const bool entries_gone = std::all_of(now->entries.begin(), now->entries.end(),
                                        [](const std::string& entry) { return entry.empty(); });
  if (now->type != kKioNoProxy || !entries_gone) return fail(not_persisted());
  announce();
  kLog.info("system proxy disabled");
  return {};
}

// Judges by the first key alone. Another mode or an empty entry is a success holding nothing,
// while text that does not parse is an error, so callers can tell the two apart.
Result<std::optional<ProxyEndpoint>> KdeSystemProxy::current() {
  auto type = store_.read("ProxyType");
  if (!type) return fail(type.error());
  if (*type != kKioManualProxy) return std::optional<ProxyEndpoint>{};
  auto http = store_.read(kKioProxyKeys.front());
  if (!http) return fail(http.error());
  if (http->empty()) return std::optional<ProxyEndpoint>{};
  auto endpoint = parse_kio_proxy_entry(*http);
  if (!endpoint) {
    return fail(AppError::internal("kioslaverc: unreadable httpProxy " + debug_quote(*http)));
  }
  return std::optional<ProxyEndpoint>{std::move(*endpoint)};
}

Result<bool> KdeSystemProxy::clear_left_behind(const ProxyEndpoint& left_behind) {
  auto now = store_.read();
  if (!now) return fail(now.error());
  std::vector<std::pair<std::string_view, std::string>> changes;
  // The FTP entry is not cleared here, but a value in it counts as another proxy and so keeps
  // manual mode.
  bool other_proxy = !now->ftp_entry.empty();
  for (std::size_t i = 0; i < kKioProxyKeys.size(); ++i) {
    // An entry that does not parse yields nothing, which never equals `left_behind`, so it is kept
    // and counts as another proxy if it has text.
    if (parse_kio_proxy_entry(now->entries[i]) == left_behind) {
      changes.emplace_back(kKioProxyKeys[i], "");
    } else if (!now->entries[i].empty()) {
      other_proxy = true;
    }
  }
  if (changes.empty()) return false;
  const std::size_t entries_cleared = changes.size();
  // A proxy the user set for another protocol keeps the mode it needs.
  const bool to_none = now->type == kKioManualProxy && !other_proxy;
  if (to_none) changes.emplace(changes.begin(), "ProxyType", kKioNoProxy);
  if (auto written = write_all(changes); !written) return fail(written.error());

  auto after = store_.read();
  if (!after) return fail(after.error());
  const bool still_there = std::any_of(
      after->entries.begin(), after->entries.end(),
      [&](const std::string& entry) { return parse_kio_proxy_entry(entry) == left_behind; });
  // The mode is checked only if it was meant to change; otherwise any value is accepted.
  if (still_there || (to_none && after->type != kKioNoProxy)) return fail(not_persisted());
  announce();
  kLog.info("system proxy entries left behind cleared", {{"host", left_behind.host},
                                                         {"port", left_behind.port},
                                                         {"entries", entries_cleared},
                                                         {"mode", after->type}});
  return true;
}

}  // namespace norvel::platform::linux_desktop
