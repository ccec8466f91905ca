#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/service_fetch.hpp"
#include "state/app_error.hpp"

namespace norvel {

// A plan is "expiring" in its last three days.
inline constexpr std::int64_t kPlanExpiringWindowSeconds = 3 * 24 * 60 * 60;

// Whole days left (rounded up, at least 1) when the plan ends within the
// window and has not ended yet; nothing otherwise, or without an expiry.
std::optional<int> plan_days_left(std::optional<std::int64_t> expired_at, std::int64_t now);

// `data.expired_at` of the service's account answer: a positive number of
// unix seconds, or nothing (null, 0: a plan without end). A body that is not
// the service's success envelope is an error.
Result<std::optional<std::int64_t>> expired_at_from_user_info(std::string_view body);

// The local calendar day of `now`, "YYYY-MM-DD": at most one notice a day.
std::string local_day(std::time_t now);

// "plan-notice-day.txt" in the data directory: the day of the last notice.
Result<std::optional<std::string>> load_plan_notice_day();
Status save_plan_notice_day(std::string_view day);

// Asks the service bases in order for the account (GET /api/v1/user/info
// with the sign-in token) and returns its expiry; a base that cannot be
// reached gives way to the next one.
boost::asio::awaitable<Result<std::optional<std::int64_t>>> fetch_plan_expiry(
    const ServiceFetch& fetch, std::vector<std::string> bases, std::string token);

}  // namespace norvel
