#include "platform/linux/proxy.hpp"

#include <charconv>
#include <utility>

#include "boot_log/log.hpp"

namespace norvel::platform::linux_desktop {

namespace {

const Logger kLog{"platform::linux::proxy"};

const std::string kSchema = "org.gnome.system.proxy";
constexpr const char* kKinds[] = {"http", "https", "socks"};

std::string join(const std::vector<std::string>& args) {
  std::string text;
  for (const auto& arg : args) {
    if (!text.empty()) text += ' ';
    text += arg;
  }
  return text;
}

// gsettings prints the schema name in typographic quotes (or "?" under
// LC_ALL=C), so only the words before it are matched.
bool schema_missing(std::string_view detail) {
  return detail.find("No such schema") != std::string_view::npos ||
         detail.find("No schemas installed") != std::string_view::npos;
}

// A GVariant text string literal: '127.0.0.1'.
std::string gvariant_string(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  out += '\'';
  return out;
}

// The string a `gsettings get` printed ('manual' gives manual); the text
// itself when it is not a quoted literal.
std::string parse_gvariant_string(std::string_view printed) {
  auto text = trim_ascii(printed);
  if (text.size() < 2 || (text.front() != '\'' && text.front() != '"') ||
      text.back() != text.front()) {
    return std::string(text);
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < text.size(); ++i) {
    if (text[i] == '\\' && i + 2 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

}  // namespace

GnomeSystemProxy::GnomeSystemProxy(GsettingsTools tools) : tools_(std::move(tools)) {}

Result<ProcessOutput> GnomeSystemProxy::run(const std::vector<std::string>& args) const {
  auto done = run_process({tools_.gsettings, args, std::nullopt, tools_.call_limit});
  if (!done) {
    if (done.error().stage == ProcessError::Stage::TimedOut) {
      return fail(
          AppError::io("gsettings " + join(args) + ": timed out after " + done.error().detail));
    }
    return fail(AppError::io("gsettings: " + done.error().detail));
  }
  if (!done->success()) {
    const std::string detail = failure_detail(*done);
    if (schema_missing(detail)) {
      return fail(AppError::internal("GNOME proxy settings unavailable: schema " + kSchema +
                                     " is not installed (" + detail + ")"));
    }
    return fail(AppError::internal("gsettings " + join(args) + ": " + detail));
  }
  return std::move(*done);
}

Result<std::string> GnomeSystemProxy::get(const std::string& schema, const std::string& key) const {
  auto done = run({"get", schema, key});
  if (!done) return fail(done.error());
  return parse_gvariant_string(utf8_lossy(done->out));
}

Status GnomeSystemProxy::set(const std::string& host, std::uint16_t port) {
  if (!valid_proxy_host(host)) return fail(AppError::internal("invalid proxy host"));
  const std::string port_text = std::to_string(port);
  for (const char* kind : kKinds) {
    const std::string schema = kSchema + "." + kind;
    if (auto done = run({"set", schema, "host", gvariant_string(host)}); !done) {
      return fail(done.error());
    }
    if (auto done = run({"set", schema, "port", port_text}); !done) return fail(done.error());
  }
  // The mode goes last, so no reader sees "manual" with half-written hosts.
  auto switched = run({"set", kSchema, "mode", "'manual'"});
  if (!switched) return fail(switched.error());

  // gsettings exits 0 even when its backend dropped the write (dconf without
  // a session bus); only reading it back tells.
  auto now = current();
  if (!now) return fail(now.error());
  if (*now != ProxyEndpoint{host, port}) {
    const std::string said = failure_detail(*switched);
    return fail(AppError::internal("gsettings: proxy settings did not persist" +
                                   (said.empty() ? std::string() : ": " + said)));
  }
  kLog.info("system proxy enabled", {{"host", host}, {"port", port}});
  return {};
}

Status GnomeSystemProxy::clear() {
  auto switched = run({"set", kSchema, "mode", "'none'"});
  if (!switched) return fail(switched.error());
  // Consumers that ignore the mode still see the hosts, and GIO takes port 0
  // as a port, not as "off": reset the hosts and ports too.
  Status outcome;
  for (const char* kind : kKinds) {
    for (const char* key : {"host", "port"}) {
      auto done = run({"reset", kSchema + "." + kind, key});
      if (!done && outcome) outcome = fail(done.error());
    }
  }
  if (!outcome) return outcome;

  auto mode = get(kSchema, "mode");
  if (!mode) return fail(mode.error());
  if (*mode != "none") {
    const std::string said = failure_detail(*switched);
    return fail(AppError::internal("gsettings: proxy settings did not persist" +
                                   (said.empty() ? std::string() : ": " + said)));
  }
  kLog.info("system proxy disabled");
  return {};
}

Result<std::optional<ProxyEndpoint>> GnomeSystemProxy::current() {
  auto mode = get(kSchema, "mode");
  if (!mode) return fail(mode.error());
  if (*mode != "manual") return std::optional<ProxyEndpoint>{};
  auto host = get(kSchema + ".http", "host");
  if (!host) return fail(host.error());
  if (host->empty()) return std::optional<ProxyEndpoint>{};
  auto port_text = get(kSchema + ".http", "port");
  if (!port_text) return fail(port_text.error());
  std::uint16_t port = 0;
  const char* end = port_text->data() + port_text->size();
  auto parsed = std::from_chars(port_text->data(), end, port);
  if (parsed.ec != std::errc{} || parsed.ptr != end) {
    return fail(AppError::internal("gsettings: unreadable proxy port \"" + *port_text + "\""));
  }
  return std::optional<ProxyEndpoint>{ProxyEndpoint{std::move(*host), port}};
}

}  // namespace norvel::platform::linux_desktop
