#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "core/updater/updater_info.hpp"
#include "state/app_error.hpp"

namespace norvel {

// How the updater talks to the service: which bases, and how long one
// request may take.
struct UpdateServiceOptions {
  // The service bases in order; service_base_urls() when not given.
  std::optional<std::vector<std::string>> base_urls;
  std::chrono::milliseconds request_timeout = limits::kUpdateServiceRequest;

  std::vector<std::string> bases() const;
};

// Asks the bases in order for the newest build. The first base that answers
// with a readable envelope decides: its record when `data.updateAvailable`
// is exactly true, nothing otherwise. When every base failed, the last
// base's error. Blocks; run it on the blocking pool.
Result<std::optional<UpdateInfo>> check_for_update(const UpdateServiceOptions& options);

// One event of the update flow for the service's statistics.
struct UpdateEvent {
  std::string event;
  std::optional<std::string> error_code;
  std::optional<std::string> source_name;
};

// {event, platform, versionName, versionCode[, errorCode][, sourceName]}.
std::string update_event_body(const UpdateEvent& event);

// Posts the event to the first base that gives any HTTP answer. Never fails:
// what goes wrong is only logged. Blocks; run it on the blocking pool.
void report_update_event(const UpdateServiceOptions& options, const UpdateEvent& event);

}  // namespace norvel
