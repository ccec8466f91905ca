/*
 * Works out when the account's plan ends and remembers the day of the last notice about it.
 * `fetch_plan_expiry` gets the account answer and hands its body to `expired_at_from_user_info`;
 * `plan_days_left` turns the resulting time into a day count. `local_day` produces the text that
 * the load and save functions keep in the data directory.
 */
#include "core/notices/plan_expiry.hpp"

#include <nlohmann/json.hpp>
#include <system_error>

#include "persistence/atomic_file.hpp"
#include "persistence/config_file.hpp"

namespace norvel {

namespace {

constexpr const char* kDayFile = "plan-notice-day.txt";
constexpr std::int64_t kDaySeconds = 24 * 60 * 60;

}  // namespace

std::optional<int> plan_days_left(std::optional<std::int64_t> expired_at, std::int64_t now) {
  if (!expired_at || *expired_at <= 0) return std::nullopt;
  const auto left = *expired_at - now;
  if (left <= 0 || left > kPlanExpiringWindowSeconds) return std::nullopt;
  // Rounds up: 90000 seconds left give (90000 + 86399) / 86400 = 2, and a single second gives 1.
  // The full window of 259200 gives 3.
  return static_cast<int>((left + kDaySeconds - 1) / kDaySeconds);
}

Result<std::optional<std::int64_t>> expired_at_from_user_info(std::string_view body) {
  // With exceptions switched off, bad input comes back as a discarded value, which the next line
  // tests.
  const auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) {
    return fail(AppError::network("account answer is not JSON"));
  }
  const auto status = json.find("status");
  // Tested before `data`, so a refusal carries the service's own message instead of a complaint
  // about missing data.
  if (status != json.end() && status->is_string() && *status == "fail") {
    const auto message = json.value("message", nlohmann::json()).dump();
    return fail(AppError::network("account answer failed: " + message));
  }
  const auto data = json.find("data");
  if (data == json.end() || !data->is_object()) {
    return fail(AppError::network("account answer has no data"));
  }
  const auto expired = data->find("expired_at");
  if (expired == data->end() || !expired->is_number()) return std::optional<std::int64_t>{};
  // Read as a double so integer and fractional numbers are both accepted; the cast below drops the
  // fraction.
  const auto seconds = expired->get<double>();
  if (!(seconds > 0)) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>(static_cast<std::int64_t>(seconds));
}

std::string local_day(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  char text[16];
  std::strftime(text, sizeof text, "%Y-%m-%d", &local);
  return text;
}

Result<std::optional<std::string>> load_plan_notice_day() {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  const auto path = *dir / kDayFile;
  std::error_code ec;
  // No file yet is a normal answer, not an error: no notice has been recorded.
  if (!std::filesystem::exists(path, ec)) return std::optional<std::string>{};
  auto text = read_file(path);
  if (!text) return fail(text.error());
  return std::optional<std::string>(*text);
}

Status save_plan_notice_day(std::string_view day) {
  auto dir = data_dir();
  if (!dir) return fail(dir.error());
  return replace_file(*dir / kDayFile, day);
}

boost::asio::awaitable<Result<std::optional<std::int64_t>>> fetch_plan_expiry(
    const ServiceFetch& fetch, std::vector<std::string> bases, std::string token) {
  // Returned as it is when `bases` is empty; otherwise it holds the error of the last base that
  // could not be reached.
  AppError last = AppError::network("no service base");
  for (const auto& base : bases) {
    ServiceRequest request;
    request.url = base + "/api/v1/user/info";
    request.headers = {{"Authorization", token}, {"Accept", "application/json"}};
    auto call = fetch.fetch(std::move(request));
    auto answered = co_await std::move(call);
    if (!answered) {
      last = answered.error().error;
      continue;
    }
    // Any HTTP answer is the service's word (a 403: signed out); no other
    // base would say otherwise.
    if (answered->status != 200) {
      co_return fail(AppError::network("account answer HTTP " + std::to_string(answered->status)));
    }
    // A 200 answer ends the search even if its body turns out to be unusable; later bases are not
    // asked.
    co_return expired_at_from_user_info(answered->body);
  }
  co_return fail(std::move(last));
}

}  // namespace norvel
