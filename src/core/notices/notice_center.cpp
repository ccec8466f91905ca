/*
 * Turns connection changes, found updates and plan checks into desktop notices. Each event method
 * filters by its own history and settings switch, then passes a text to `send`, which shows it on
 * the pool. Connection and update history lives in memory, while the day of the last plan notice
 * is read and written on disk.
 */
#include "core/notices/notice_center.hpp"

#include <boost/asio/post.hpp>

#include "async/blocking.hpp"
#include "async/limits.hpp"
#include "boot_log/log.hpp"
#include "core/notices/notice_texts.hpp"
#include "core/notices/plan_expiry.hpp"

namespace norvel {

namespace {
const Logger kLog{"notices"};
}  // namespace

NoticeCenter::NoticeCenter(AppState& state, boost::asio::thread_pool& pool,
                           std::shared_ptr<platform::DesktopNotifications> sink)
    : state_(state), pool_(pool), sink_(std::move(sink)) {}

void NoticeCenter::send(platform::Notice notice) {
  if (!sink_) return;
  // The task owns copies of the sink and the notice and does not touch `this`, so it does not
  // depend on the center's lifetime.
  boost::asio::post(pool_, [sink = sink_, notice = std::move(notice)] {
    if (auto shown = sink->show(notice); !shown) {
      kLog.warn("desktop notice not shown",
                {{"title", notice.title}, {"e", shown.error().debug()}});
      return;
    }
    kLog.info("desktop notice shown", {{"title", notice.title}});
  });
}

void NoticeCenter::connection_changed(const ConnectionSnapshot& snapshot, bool watched) {
  const bool became_connected =
      snapshot.state == ConnectionState::Connected && last_state_ != ConnectionState::Connected;
  // Updated before any return, so a lost connection is recorded too and the next Connected counts
  // as a change.
  last_state_ = snapshot.state;
  if (!became_connected) return;
  // Taken before the other checks, so the mark is used up by the first connect even when no notice
  // follows.
  const bool startup = startup_connect_.exchange(false);
  if (watched && !startup) return;
  if (!state_.settings().notify_on_connect) return;
  send(connected_notice(snapshot.current_node));
}

void NoticeCenter::startup_connect_begins() {
  startup_connect_ = true;
}

void NoticeCenter::startup_connect_ended(bool connected) {
  // A success leaves the mark for its Connected snapshot, which may not
  // have been announced yet.
  if (!connected) startup_connect_ = false;
}

void NoticeCenter::update_found(const UpdateInfo& info, bool watched) {
  if (watched || !state_.settings().notify_on_app_update) return;
  // Reached only when a notice may go out: a version found while watched or switched off stays
  // unrecorded and can be announced later.
  if (!updates_announced_.insert(info.latest_version_code).second) return;
  send(update_found_notice(info.latest_version_name));
}

boost::asio::awaitable<void> NoticeCenter::plan_checked(std::optional<std::int64_t> expired_at,
                                                        std::time_t now) {
  const auto days = plan_days_left(expired_at, now);
  if (!days || !state_.settings().notify_on_plan_expiring) co_return;
  const auto today = local_day(now);
  auto record = [this, today]() -> Result<bool> {
    // Covers load, compare and save together; otherwise two overlapping checks could both read the
    // old day and both notify.
    std::lock_guard lock(plan_mutex_);
    auto last = load_plan_notice_day();
    if (!last) return fail(last.error());
    if (*last == today) return false;
    // Recorded before the notice goes out: a notice lost to a failed write
    // is better than one repeated at every check.
    if (auto saved = save_plan_notice_day(today); !saved) return fail(saved.error());
    return true;
  };
  // Three layers come back: no value for a timeout, then a possible disk error, then whether
  // today's notice is still due.
  auto decided = co_await blocking(pool_, std::move(record), limits::kBlockingPlatformStep);
  if (!decided) {
    kLog.warn("plan notice skipped: the day record did not answer in time");
    co_return;
  }
  if (!*decided) {
    kLog.warn("plan notice skipped", {{"e", decided->error().debug()}});
    co_return;
  }
  if (**decided) send(plan_expiring_notice(*days));
}

}  // namespace norvel
