/*
 * Reads and writes one settings group by running command line tools, one process per key, and
 * sends a D-Bus signal through another tool. Reads, writes and the signal all go through run(),
 * which turns a failed start, a timeout or a bad exit into an error naming the tool and the
 * subject. The store caches nothing, so a read asks the tool again. Writing and announcing are
 * separate calls, and the caller has to make them in that order.
 */
#include "platform/linux/kioslaverc_store.hpp"

#include <utility>

#include "platform/process_run.hpp"

namespace norvel::platform::linux_desktop {

namespace {

constexpr std::string_view kFile = "kioslaverc";
constexpr std::string_view kGroup = "Proxy Settings";

std::vector<std::string> key_args(std::string_view key) {
  return {"--file", std::string(kFile), "--group", std::string(kGroup), "--key", std::string(key)};
}

}  // namespace

// Generation 5 gives "kwriteconfig5" and "kreadconfig5"; dbus_send and call_limit keep their
// defaults. The number is not checked.
KdeProxyTools kde_proxy_tools(int generation) {
  const std::string suffix = std::to_string(generation);
  KdeProxyTools tools;
  tools.kwriteconfig = "kwriteconfig" + suffix;
  tools.kreadconfig = "kreadconfig" + suffix;
  return tools;
}

KioslavercStore::KioslavercStore(KdeProxyTools tools) : tools_(std::move(tools)) {}

Result<std::string> KioslavercStore::run(const std::filesystem::path& tool,
                                         const std::vector<std::string>& args,
                                         std::string_view subject) const {
  const std::string name = tool.filename().string() + " (" + std::string(subject) + ")";
  auto ran = run_process({tool, args, std::nullopt, tools_.call_limit});
  // No result means the process did not run to its end, which is an io error; a tool that ended
  // badly is an internal error below.
  if (!ran) {
    if (ran.error().stage == ProcessError::Stage::TimedOut) {
      return fail(AppError::io(name + ": timed out after " + ran.error().detail));
    }
    return fail(AppError::io(name + " could not be run: " + ran.error().detail));
  }
  if (!ran->success()) {
    std::string detail = failure_detail(*ran);
    // A tool that fails without a word still needs a reason in the message: its exit code or, when
    // it has none, the signal that ended it.
    if (detail.empty()) {
      detail = ran->exit_code ? "exit code " + std::to_string(*ran->exit_code)
                              : "killed by signal " + std::to_string(ran->signal);
    }
    return fail(AppError::internal(name + " failed: " + detail));
  }
  return std::move(ran->out);
}

Result<std::string> KioslavercStore::read(std::string_view key) const {
  auto out = run(tools_.kreadconfig, key_args(key), key);
  if (!out) return fail(out.error());
  // The value and one newline; a missing key prints an empty line.
  if (out->ends_with('\n')) out->pop_back();
  return utf8_lossy(*out);
}

// Makes seven tool runs, each with its own time limit, and gives up at the first failure instead
// of returning half-filled settings. The runs are separate, so a change made meanwhile can show in
// the later keys only.
Result<KioProxySettings> KioslavercStore::read() const {
  KioProxySettings settings;
  const auto into = [&](std::string_view key, std::string& value) -> Status {
    auto read_value = read(key);
    if (!read_value) return fail(read_value.error());
    value = std::move(*read_value);
    return {};
  };
  if (auto done = into("ProxyType", settings.type); !done) return fail(done.error());
  for (std::size_t i = 0; i < kKioProxyKeys.size(); ++i) {
    if (auto done = into(kKioProxyKeys[i], settings.entries[i]); !done) return fail(done.error());
  }
  if (auto done = into("ftpProxy", settings.ftp_entry); !done) return fail(done.error());
  if (auto done = into("NoProxyFor", settings.no_proxy_for); !done) return fail(done.error());
  if (auto done = into("ReversedException", settings.reversed_exception); !done) {
    return fail(done.error());
  }
  return settings;
}

Status KioslavercStore::write(std::string_view key, std::string_view value) const {
  auto args = key_args(key);
  // Ends the options: a value starting with "-" stays a value.
  args.emplace_back("--");
  args.emplace_back(value);
  // The key is the subject, so an error names the key and not the value.
  auto out = run(tools_.kwriteconfig, args, key);
  if (!out) return fail(out.error());
  return {};
}

Status KioslavercStore::announce_change() const {
  // A signal without a destination is broadcast on the session bus; success means dbus-send ran
  // well, not that anyone listened.
  auto out = run(tools_.dbus_send,
                 {"--session", "--type=signal", "/KIO/Scheduler",
                  "org.kde.KIO.Scheduler.reparseSlaveConfiguration", "string:"},
                 "reparseSlaveConfiguration");
  if (!out) return fail(out.error());
  return {};
}

}  // namespace norvel::platform::linux_desktop
