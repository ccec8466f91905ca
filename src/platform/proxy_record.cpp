/*
 * Keeps a small JSON file naming the proxy last set, so that a later start can undo what an
 * interrupted run left behind. RecordingSystemProxy wraps another backend and keeps the file in
 * step with its calls; recover_stale_system_proxy reads it back and decides whether the settings
 * are still this program's to clear. Both find the file through the same data directory. Recovery
 * has to run before the first new set, which would overwrite the old record.
 */
#include "platform/proxy_record.hpp"

#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "boot_log/log.hpp"
#include "persistence/atomic_file.hpp"

namespace norvel::platform {

namespace {

const Logger kLog{"platform::proxy_record"};

// Logs a failure and still returns it: clear() drops the status, while recovery passes it on as
// its own error.
Status remove_logged(const std::filesystem::path& data_dir) {
  auto removed = remove_proxy_record(data_dir);
  if (!removed) kLog.warn("system proxy record removal failed", {{"e", removed.error().debug()}});
  return removed;
}

}  // namespace

std::filesystem::path proxy_record_path(const std::filesystem::path& data_dir) {
  return data_dir / "system-proxy.json";
}

Status save_proxy_record(const std::filesystem::path& data_dir, const ProxyRecord& record) {
  nlohmann::ordered_json json = {
      {"backend", record.backend}, {"host", record.host}, {"port", record.port}};
  auto path = proxy_record_path(data_dir);
  return replace_file(path, json.dump() + "\n");
}

Result<std::optional<ProxyRecord>> load_proxy_record(const std::filesystem::path& data_dir) {
  auto path = proxy_record_path(data_dir);
  std::error_code ec;
  // exists() returns false both for a missing file and for a failed lookup. Only ec tells them
  // apart, so that a lookup error is not taken for a clean last run.
  if (!std::filesystem::exists(path, ec)) {
    if (ec) return fail(AppError::io(ec.message()));
    return std::optional<ProxyRecord>{};
  }
  auto text = read_file(path);
  if (!text) return fail(text.error());
  // With exceptions off, malformed text gives a discarded value, which fails is_object() below.
  auto json = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  // The order matters: contains() comes before each [], which on a non-const object would insert a
  // null for a missing key. A port of 70000 is turned away here, where the conversion to 16 bits
  // would make it 4464.
  const auto is_record = json.is_object() && json.contains("backend") &&
                         json["backend"].is_string() && json.contains("host") &&
                         json["host"].is_string() && json.contains("port") &&
                         json["port"].is_number_unsigned() && json["port"].get<unsigned>() <= 65535;
  if (!is_record) return fail(AppError::internal("unreadable system proxy record"));
  return std::optional<ProxyRecord>{ProxyRecord{json["backend"].get<std::string>(),
                                                json["host"].get<std::string>(),
                                                json["port"].get<std::uint16_t>()}};
}

Status remove_proxy_record(const std::filesystem::path& data_dir) {
  std::error_code ec;
  // A missing file leaves ec clear, so a second removal succeeds too.
  std::filesystem::remove(proxy_record_path(data_dir), ec);
  if (ec) return fail(AppError::io(ec.message()));
  return {};
}

RecordingSystemProxy::RecordingSystemProxy(std::unique_ptr<SystemProxy> inner,
                                           std::filesystem::path data_dir)
    : inner_(std::move(inner)), data_dir_(std::move(data_dir)) {}

// A set that fails keeps its record, because part of the settings may have changed by then.
Status RecordingSystemProxy::set(const std::string& host, std::uint16_t port) {
  // Before the first tool runs: a crash half-way through a set must leave
  // the record behind too.
  auto saved = save_proxy_record(data_dir_, {std::string(inner_->backend_name()), host, port});
  if (!saved) kLog.warn("system proxy record write failed", {{"e", saved.error().debug()}});
  return inner_->set(host, port);
}

Status RecordingSystemProxy::clear() {
  auto cleared = inner_->clear();
  // Only after a successful clear: otherwise the next start still needs the record. A failed
  // removal does not change the result, as the proxy itself is already off.
  if (cleared) (void)remove_logged(data_dir_);
  return cleared;
}

Result<StaleProxyOutcome> recover_stale_system_proxy(SystemProxy& proxy,
                                                     const std::filesystem::path& data_dir) {
  auto record = load_proxy_record(data_dir);
  if (!record) {
    // Nothing to act on safely; drop it so every later start does not trip on it.
    kLog.warn("stale system proxy record unreadable; removed", {{"e", record.error().debug()}});
    if (auto removed = remove_logged(data_dir); !removed) return fail(removed.error());
    return StaleProxyOutcome::LeftAlone;
  }
  // The outer Result held a value; this tests the optional inside it, empty when there is no file.
  if (!*record) return StaleProxyOutcome::NoRecord;
  const ProxyRecord& last = **record;

  // A record from another backend describes settings this one does not manage, for instance after
  // a change of desktop.
  const bool ours = last.backend == proxy.backend_name() && is_loopback_host(last.host);
  // Three outcomes follow: an error keeps the record for another try, false drops it, and true
  // means settings were cleared.
  auto cleared = ours ? proxy.clear_left_behind({last.host, last.port}) : Result<bool>(false);
  if (!cleared) {
    kLog.warn("stale system proxy repair failed; record kept",
              {{"e", cleared.error().debug()}, {"host", last.host}, {"port", last.port}});
    return fail(cleared.error());
  }
  if (!*cleared) {
    kLog.info("stale system proxy record dropped: the system proxy no longer points at it",
              {{"backend", last.backend}, {"host", last.host}, {"port", last.port}});
    if (auto removed = remove_logged(data_dir); !removed) return fail(removed.error());
    return StaleProxyOutcome::LeftAlone;
  }
  kLog.warn("system proxy left by an unclean exit cleared",
            {{"backend", last.backend}, {"host", last.host}, {"port", last.port}});
  if (auto removed = remove_logged(data_dir); !removed) return fail(removed.error());
  return StaleProxyOutcome::Cleared;
}

}  // namespace norvel::platform
