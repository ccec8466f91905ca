/*
 * Runs the plan and update checks on two separate timers. A timeout first rearms its own timer,
 * then looks at the current settings and, if they allow it, spawns a coroutine on the async
 * executor. The results end in the shared NoticeCenter: the plan answer straight from the
 * coroutine, a found update by way of a post to the main thread.
 */
#include "lib/notice_schedule.hpp"

#include <ctime>

#include "boot_log/log.hpp"
#include "core/notices/plan_expiry.hpp"

namespace norvel::lib {

namespace {

const Logger kLog{"notices"};

boost::asio::awaitable<void> plan_check(std::shared_ptr<NoticeCenter> notices,
                                        std::shared_ptr<const ServiceFetch> fetch,
                                        std::vector<std::string> bases, std::string token) {
  auto ask = fetch_plan_expiry(*fetch, std::move(bases), std::move(token));
  auto expiry = co_await std::move(ask);
  // A failed fetch is only logged; the timer is already running again, so the next timeout
  // retries.
  if (!expiry) {
    kLog.info("plan check skipped", {{"e", expiry.error().debug()}});
    co_return;
  }
  auto decide = notices->plan_checked(*expiry, std::time(nullptr));
  co_await std::move(decide);
}

boost::asio::awaitable<void> update_check(std::shared_ptr<Updater> updater,
                                          std::shared_ptr<NoticeCenter> notices,
                                          shell::MainThread& main, std::function<bool()> watched) {
  auto check = updater->check();
  auto found = co_await std::move(check);
  if (!found) {
    kLog.info("automatic update check failed", {{"e", found.error().debug()}});
    co_return;
  }
  // Two layers: the outer value says the check worked, the inner one is empty when there is no
  // update.
  if (!*found) co_return;
  // Whether the user sees the window is a question for the main thread.
  main.post([notices, info = **found, watched = std::move(watched)] {
    notices->update_found(info, watched());
  });
}

}  // namespace

NoticeSchedule::NoticeSchedule(NoticeScheduleServices services) : services_(std::move(services)) {
  plan_timer_.setSingleShot(true);
  update_timer_.setSingleShot(true);
  connect(&plan_timer_, &QTimer::timeout, this, [this] { check_plan(); });
  connect(&update_timer_, &QTimer::timeout, this, [this] { check_update(); });
}

void NoticeSchedule::start() {
  plan_timer_.start(services_.first_check);
  update_timer_.start(services_.first_check);
}

void NoticeSchedule::check_plan() {
  // The timer is single-shot, so it is rearmed before the early return below; otherwise one
  // timeout while signed out would end the checks for good.
  plan_timer_.start(kPlanInterval);
  auto token = services_.state.token();
  if (!token || !services_.state.settings().notify_on_plan_expiring) return;
  plan_task_ = spawn_task(
      services_.async.executor(),
      plan_check(services_.notices, services_.fetch, services_.service_bases, std::move(*token)));
}

void NoticeSchedule::check_update() {
  update_timer_.start(kUpdateInterval);
  const auto settings = services_.state.settings();
  if (!settings.notify_on_app_update ||
      settings.update_check_frequency == UpdateCheckFrequency::Never) {
    return;
  }
  // Asked here to spare the request, and again when the result is posted, because the window may
  // have been shown or hidden while the check ran.
  if (services_.main_window_watched()) return;
  update_task_ = spawn_task(services_.async.executor(),
                            update_check(services_.updater, services_.notices, services_.main,
                                         services_.main_window_watched));
}

}  // namespace norvel::lib
