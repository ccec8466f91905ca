/*
 * Switches the macOS system proxy on and off with two tools: networksetup changes the saved
 * settings of each enabled network service, and scutil writes the proxies straight into the
 * dynamic store. set() goes through the services and turns to scutil if there are none to use or
 * none takes both web proxies. clear() undoes both routes, because it cannot tell which one set()
 * took, and then asks current() whether a proxy is still in effect. The tools can exit 0 without
 * having done the work, so their output is examined as well.
 */
#include "platform/macos/proxy.hpp"
#include "state/debug_text.hpp"

#include <charconv>
#include <cstdio>
#include <map>
#include <utility>

#include "boot_log/log.hpp"
#include "platform/process_run.hpp"

namespace norvel::platform::macos {

namespace {

const Logger kLog{"platform::macos::proxy"};

// How many failure texts the fallback's log line shows.
constexpr std::size_t kFailuresShown = 6;

// Lines are short on purpose: scutil reads each into a fixed buffer.
std::string enable_script(const std::string& host, std::uint16_t port) {
  const std::string p = std::to_string(port);
  // In scutil's language "#" marks a number, "*" an array, and a bare word is a string. The
  // commands fill a fresh dictionary, and "set" then stores it in place of the old one. The host
  // is pasted in as it is, so it must have passed valid_proxy_host(): a space or newline in it
  // would change the script.
  return "d.init\n"
         "d.add HTTPEnable # 1\n"
         "d.add HTTPProxy " +
         host +
         "\n"
         "d.add HTTPPort # " +
         p +
         "\n"
         "d.add HTTPSEnable # 1\n"
         "d.add HTTPSProxy " +
         host +
         "\n"
         "d.add HTTPSPort # " +
         p +
         "\n"
         "d.add SOCKSEnable # 1\n"
         "d.add SOCKSProxy " +
         host +
         "\n"
         "d.add SOCKSPort # " +
         p +
         "\n"
         "d.add ProxyAutoConfigEnable # 0\n"
         "d.add ProxyAutoDiscoveryEnable # 0\n"
         "d.add ExceptionsList * *.local 169.254/16 localhost 127.0.0.1 ::1\n"
         "d.add FTPPassive # 1\n"
         "set State:/Network/Global/Proxies\n"
         "quit\n";
}

// Leaves out the proxy hosts and ports on purpose of the replacing "set": keys not added here are
// gone from the stored dictionary afterwards.
constexpr std::string_view kClearScript =
    "d.init\n"
    "d.add HTTPEnable # 0\n"
    "d.add HTTPSEnable # 0\n"
    "d.add SOCKSEnable # 0\n"
    "d.add ProxyAutoConfigEnable # 0\n"
    "d.add ProxyAutoDiscoveryEnable # 0\n"
    "d.add ExceptionsList * *.local 169.254/16\n"
    "d.add FTPPassive # 1\n"
    "set State:/Network/Global/Proxies\n"
    "quit\n";
// Pins the exact length of the script, so any edit to its text must update this number or the
// build stops.
static_assert(kClearScript.size() == 241);

// Returns views into `text`, which must outlive them. Empty lines are kept, but a final newline
// adds none: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    auto end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// networksetup has been seen printing its errors on standard output; a run
// that exits 0 yet prints one of them did not take.
bool reports_error(std::string_view text) {
  for (auto line : split_lines(text)) {
    // This marker has to start the line, leading blanks aside, while the phrase below may stand
    // anywhere, since a service name can come before it.
    if (trim_ascii(line).starts_with("** Error")) return true;
    if (line.find("is not a recognized network service") != std::string_view::npos) return true;
  }
  return false;
}

// Quoted, comma-separated and bracketed, as logs and messages show a list of
// arguments: ["-setwebproxy", "Wi-Fi"].
std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_quote(items[i]);
  }
  out += ']';
  return out;
}

// Eight failures give the first six joined by " | " and then " | ..."; an empty list still gives a
// readable phrase.
std::string failures_text(const std::vector<std::string>& failures) {
  if (failures.empty()) return "no command output";
  std::string text;
  for (std::size_t i = 0; i < failures.size() && i < kFailuresShown; ++i) {
    if (i > 0) text += " | ";
    text += failures[i];
  }
  if (failures.size() > kFailuresShown) text += " | ...";
  return text;
}

// Top-level "key : value" pairs of a `scutil --proxy` dump; nested
// dictionaries (per-interface scopes) and arrays are skipped.
std::map<std::string, std::string, std::less<>> top_level_entries(std::string_view dump) {
  // std::less<> lets current() look up a string_view without building a string.
  std::map<std::string, std::string, std::less<>> entries;
  // The opening "<dictionary> {" raises the depth to 1, where "HTTPPort : 7890" is kept.
  // "ExceptionsList : <array> {" is not stored and raises it to 2, so its items are skipped until
  // "}" brings it back to 1.
  int depth = 0;
  for (auto raw : split_lines(dump)) {
    auto line = trim_ascii(raw);
    if (line.empty()) continue;
    if (line == "}") {
      --depth;
      continue;
    }
    // Worked out before the depth changes: a line that opens a block belongs to the level it
    // stands on.
    const bool opens = line.ends_with("{");
    if (depth == 1) {
      if (auto sep = line.find(" : "); sep != std::string_view::npos && !opens) {
        entries.emplace(std::string(trim_ascii(line.substr(0, sep))),
                        std::string(trim_ascii(line.substr(sep + 3))));
      }
    }
    // Comes last so that the opening line itself is judged at the outer depth.
    if (opens) ++depth;
  }
  return entries;
}

}  // namespace

MacosSystemProxy::MacosSystemProxy(ProxyTools tools) : tools_(std::move(tools)) {}

Result<std::vector<std::string>> MacosSystemProxy::list_network_services() const {
  auto run = run_process(
      {tools_.networksetup, {"-listallnetworkservices"}, std::nullopt, tools_.call_limit});
  if (!run) {
    if (run.error().stage == ProcessError::Stage::TimedOut) {
      return fail(AppError::io("networksetup -listallnetworkservices: timed out after " +
                               run.error().detail));
    }
    return fail(AppError::io("networksetup: " + run.error().detail));
  }
  if (!run->success()) {
    return fail(
        AppError::internal("networksetup -listallnetworkservices: " + utf8_lossy(run->err)));
  }
  // Must stay alive for the whole loop, because `lines` and `name` are views into it; the returned
  // names are copies.
  const std::string text = utf8_lossy(run->out);
  auto lines = split_lines(text);
  std::vector<std::string> services;
  // The first line is the legend about asterisks; a leading "*" marks a
  // disabled service.
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto name = trim_ascii(lines[i]);
    if (!name.empty() && !name.starts_with('*')) services.emplace_back(name);
  }
  return services;
}

Status MacosSystemProxy::run_networksetup(const std::vector<std::string>& args) const {
  auto run = run_process({tools_.networksetup, args, std::nullopt, tools_.call_limit});
  if (!run) {
    if (run.error().stage == ProcessError::Stage::TimedOut) {
      return fail(AppError::io("networksetup " + debug_list(args) + ": timed out after " +
                               run.error().detail));
    }
    return fail(AppError::io("networksetup: " + run.error().detail));
  }
  // Three things must hold: exit status 0 and no known error text on either stream. Failures are
  // logged here once, so callers need only collect them.
  if (run->success() && !reports_error(utf8_lossy(run->out)) &&
      !reports_error(utf8_lossy(run->err))) {
    return {};
  }
  const std::string args_text = debug_list(args);
  const std::string detail = failure_detail(*run);
  kLog.warn("networksetup failed", {{"args", args_text}, {"detail", detail}});
  return fail(AppError::internal("networksetup " + args_text + ": " + detail));
}

Status MacosSystemProxy::run_scutil(const std::string& script) const {
  auto run = run_process({tools_.scutil, {}, script, tools_.call_limit});
  if (!run) {
    // Each case returns, as `run` holds no result to go on with. The stage tells whether scutil
    // failed to start, to take its script or to finish in time.
    switch (run.error().stage) {
      case ProcessError::Stage::Start:
        return fail(AppError::io("scutil: " + run.error().detail));
      case ProcessError::Stage::Stdin:
        return fail(AppError::io("scutil stdin: " + run.error().detail));
      case ProcessError::Stage::Wait:
        return fail(AppError::io("scutil wait: " + run.error().detail));
      case ProcessError::Stage::TimedOut:
        return fail(AppError::io("scutil wait: timed out after " + run.error().detail));
    }
  }
  if (!run->success()) return fail(AppError::internal("scutil: " + failure_detail(*run)));
  // scutil exits 0 whatever happened to the script; every command in ours is
  // silent when it works, so anything on standard output ("  Permission
  // denied" for a store that refused the write) means it did not.
  const std::string out = utf8_lossy(run->out);
  if (auto said = trim_ascii(out); !said.empty()) {
    return fail(AppError::internal("scutil: " + std::string(said)));
  }
  return {};
}

// Unlike the networksetup route this names no service; it writes one global entry. The success
// line is logged only after scutil stayed silent.
Status MacosSystemProxy::enable_via_scutil(const std::string& host, std::uint16_t port) const {
  if (auto done = run_scutil(enable_script(host, port)); !done) return done;
  kLog.info("system proxy enabled via scutil dynamic store", {{"host", host}, {"port", port}});
  return {};
}

Status MacosSystemProxy::set(const std::string& host, std::uint16_t port) {
  // Checked before any tool runs, since the host ends up both in arguments and in the scutil
  // script.
  if (!valid_proxy_host(host)) return fail(AppError::internal("invalid proxy host"));

  auto services = list_network_services();
  if (!services) {
    kLog.warn("networksetup service listing failed; using scutil fallback",
              {{"e", services.error().debug()}});
    return enable_via_scutil(host, port);
  }
  if (services->empty()) {
    kLog.warn("networksetup found no enabled network services; using scutil fallback");
    return enable_via_scutil(host, port);
  }

  const std::string port_text = std::to_string(port);
  std::vector<std::string> failures;
  std::size_t enabled = 0;
  // Runs one networksetup command and reports whether it took. A failure is kept with service and
  // label, as in "Wi-Fi: web proxy: ...", for the log line of the fallback.
  const auto attempt = [&](const char* command, const std::string& service, const char* label) {
    auto done = run_networksetup({command, service, host, port_text});
    if (!done) failures.push_back(service + ": " + label + ": " + done.error().display());
    return static_cast<bool>(done);
  };
  for (const auto& service : *services) {
    // Both results are stored before they are combined, so a failed web proxy does not keep the
    // secure one from being tried.
    const bool web = attempt("-setwebproxy", service, "web proxy");
    const bool secure = attempt("-setsecurewebproxy", service, "secure web proxy");
    // SOCKS is best effort: browsers and most apps only need the two web proxies.
    attempt("-setsocksfirewallproxy", service, "socks proxy");
    // A service counts only with both web proxies set; one with just the first keeps that setting
    // but does not prevent the fallback.
    if (web && secure) ++enabled;
  }

  // One complete service is enough. With Wi-Fi done and Ethernet failed, `enabled` is 1 and the
  // call succeeds; the Ethernet failure is in the log from run_networksetup().
  if (enabled > 0) {
    kLog.info("system proxy enabled",
              {{"services", debug_list(*services)}, {"host", host}, {"port", port}});
    return {};
  }
  kLog.warn("networksetup did not enable web/secure proxy for any service; using scutil fallback",
            {{"failures", failures_text(failures)}});
  return enable_via_scutil(host, port);
}

Status MacosSystemProxy::clear() {
  std::vector<std::string> failures;
  auto services = list_network_services();
  // Disabled services are absent from the list, so their saved proxy settings are left as they
  // are.
  if (services) {
    for (const auto& service : *services) {
      // Failures were logged by run_networksetup; the other services and the
      // dynamic store still need clearing.
      for (const char* command :
           {"-setwebproxystate", "-setsecurewebproxystate", "-setsocksfirewallproxystate"}) {
        if (auto done = run_networksetup({command, service, "off"}); !done) {
          failures.push_back(service + ": " + command + ": " + done.error().display());
        }
      }
    }
    // Needed even if every service was switched off, because an earlier set() may have written the
    // dynamic store. A failure is only noted, as the check below decides.
    if (auto cleared = run_scutil(std::string(kClearScript)); !cleared) {
      kLog.warn("scutil dynamic proxy clear failed", {{"e", cleared.error().debug()}});
      failures.push_back("scutil: " + cleared.error().display());
    }
  } else {
    kLog.warn("networksetup service listing failed during clear",
              {{"e", services.error().debug()}});
    // Without a service list this is the one step left, so its failure ends the call at once.
    if (auto cleared = run_scutil(std::string(kClearScript)); !cleared) return cleared;
  }

  // Every step may fail, or exit 0 without taking: only the effective
  // proxies tell whether the clear did.
  auto now = current();
  if (!now) return fail(now.error());
  // Any HTTP proxy still in effect fails the call, whoever set it. The other way round, collected
  // failures do not matter once none is in effect.
  if (*now) {
    const std::string still = (*now)->host + ":" + std::to_string((*now)->port);
    // Adds the reasons only if there are any, so the message does not end in the "no command
    // output" phrase that the log line uses.
    const std::string said = failures.empty() ? std::string() : ": " + failures_text(failures);
    kLog.warn("system proxy still on after clear",
              {{"proxy", still}, {"failures", failures_text(failures)}});
    return fail(
        AppError::internal("system proxy still points at " + still + " after clear" + said));
  }
  if (services) {
    kLog.info("system proxy disabled", {{"services", debug_list(*services)}});
  } else {
    kLog.info("system proxy disabled via scutil dynamic store");
  }
  return {};
}

// Asks for the proxies in effect, not for the settings of one service, and reports the HTTP entry
// alone. No proxy is a success with an empty value; a tool that fails or a port that cannot be
// read is an error.
Result<std::optional<ProxyEndpoint>> MacosSystemProxy::current() {
  auto run = run_process({tools_.scutil, {"--proxy"}, std::nullopt, tools_.call_limit});
  if (!run) {
    if (run.error().stage == ProcessError::Stage::TimedOut) {
      return fail(AppError::io("scutil --proxy: timed out after " + run.error().detail));
    }
    return fail(AppError::io("scutil: " + run.error().detail));
  }
  if (!run->success()) return fail(AppError::internal("scutil --proxy: " + failure_detail(*run)));

  const std::string dump = utf8_lossy(run->out);
  // A dump that does not start with a dictionary is taken as no proxy set.
  if (!trim_ascii(dump).starts_with("<dictionary>")) return std::optional<ProxyEndpoint>{};
  auto entries = top_level_entries(dump);
  // A missing key reads as empty text. The views point into `entries`, so the host is copied into
  // the result at the end.
  const auto value = [&](std::string_view key) -> std::string_view {
    auto found = entries.find(key);
    return found == entries.end() ? std::string_view{} : std::string_view(found->second);
  };
  // Both parts are needed: a host can remain listed while the proxy is switched off, and the flag
  // alone names no proxy.
  if (value("HTTPEnable") != "1" || value("HTTPProxy").empty()) {
    return std::optional<ProxyEndpoint>{};
  }
  auto port_text = value("HTTPPort");
  std::uint16_t port = 0;
  auto parsed = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text must be a 16-bit number: a missing port, "80x" and 65536 are all errors here,
  // not port 0.
  if (parsed.ec != std::errc{} || parsed.ptr != port_text.data() + port_text.size()) {
    return fail(AppError::internal("scutil --proxy: unreadable HTTPPort \"" +
                                   std::string(port_text) + "\""));
  }
  return std::optional<ProxyEndpoint>{ProxyEndpoint{std::string(value("HTTPProxy")), port}};
}

}  // namespace norvel::platform::macos
