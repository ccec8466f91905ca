#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <future>
#include <mutex>

#include "core/notices/notice_center.hpp"
#include "core/notices/plan_expiry.hpp"
#include "support/async_run.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

constexpr std::int64_t kDay = 24 * 60 * 60;
constexpr std::int64_t kNow = 1'780'000'000;

TEST(PlanExpiry, OnlyThePlansLastThreeDaysCount) {
  struct Case {
    std::optional<std::int64_t> expired_at;
    std::optional<int> days;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},        // no end
      {0, std::nullopt},                   // the service's "no end" too
      {kNow - 1, std::nullopt},            // already over: not "expiring"
      {kNow, std::nullopt},                //
      {kNow + 1, 1},                       // seconds left: the last day
      {kNow + kDay, 1},                    //
      {kNow + kDay + 1, 2},                // rounded up
      {kNow + 3 * kDay, 3},                // the window's edge is in
      {kNow + 3 * kDay + 1, std::nullopt}  // one second past it is not
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expired_at ? *c.expired_at - kNow : -1);
    EXPECT_EQ(plan_days_left(c.expired_at, kNow), c.days);
  }
}

TEST(PlanExpiry, ReadsTheExpiryFromTheAccountAnswer) {
  struct Case {
    const char* body;
    std::optional<std::int64_t> expired_at;  // when read
    bool error = false;
  };
  const std::vector<Case> cases = {
      {R"({"status":"success","data":{"email":"a@b.c","expired_at":1780000000}})", 1780000000},
      {R"({"data":{"expired_at":1780000000.0}})", 1780000000},
      {R"({"status":"success","data":{"expired_at":null}})", std::nullopt},
      {R"({"status":"success","data":{"expired_at":0}})", std::nullopt},
      {R"({"status":"success","data":{}})", std::nullopt},
      {R"({"status":"success","data":{"expired_at":"1780000000"}})", std::nullopt},
      {R"({"status":"fail","message":"未登录或登陆已过期","data":null})", std::nullopt, true},
      {R"({"status":"success","data":null})", std::nullopt, true},
      {"<html>gateway</html>", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto read = expired_at_from_user_info(c.body);
    ASSERT_EQ(!read, c.error);
    if (read) {
      EXPECT_EQ(*read, c.expired_at);
    }
  }
}

class RecordingNotifications final : public platform::DesktopNotifications {
 public:
  Status show(const platform::Notice& notice) override {
    std::lock_guard lock(mutex_);
    shown_.push_back(notice.title + " | " + notice.body);
    return {};
  }
  std::vector<std::string> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> shown_;
};

struct NoticeRig {
  explicit NoticeRig(AppSettings settings = {}) : state(std::move(settings)) {}

  // What reached the desktop once every notice handed over has been sent.
  std::vector<std::string> shown() {
    std::promise<void> drained;
    boost::asio::post(pool, [&drained] { drained.set_value(); });
    drained.get_future().wait();
    return sink->shown();
  }
  void announce(ConnectionState s, bool watched, std::optional<std::string> node = "香港 01") {
    center.connection_changed({s, std::move(node), std::nullopt}, watched);
  }

  AppState state;
  boost::asio::thread_pool pool{1};
  std::shared_ptr<RecordingNotifications> sink = std::make_shared<RecordingNotifications>();
  NoticeCenter center{state, pool, sink};
};

// A connect is announced when nobody watched it happen (the window away, or
// the program's own connect at start), once per move into Connected.
TEST(NoticeCenter, AnnouncesConnectsNobodyWatched) {
  using S = ConnectionState;
  {
    NoticeRig rig;
    rig.announce(S::Connecting, true);
    rig.announce(S::Connected, true);              // watched: nothing
    rig.announce(S::Connected, false);             // no move: nothing
    rig.announce(S::CoreCrashed, false);           // the watchdog brings it back
    rig.announce(S::Connected, false, "日本 02");  // back, unwatched
    rig.announce(S::Disconnected, false);
    rig.announce(S::Connected, false, std::nullopt);
    EXPECT_EQ(rig.shown(), (std::vector<std::string>{"连接成功 | 已连接到 日本 02",
                                                     "连接成功 | NorvelVPN 已连接"}));
  }
  {
    // The start-up connect is announced even in front of the user, once.
    NoticeRig rig;
    rig.center.startup_connect_begins();
    rig.announce(S::Connecting, true);
    rig.center.startup_connect_ended(true);
    rig.announce(S::Connected, true);
    rig.announce(S::Disconnected, true);
    rig.announce(S::Connected, true);
    EXPECT_EQ(rig.shown(), (std::vector<std::string>{"连接成功 | 已连接到 香港 01"}));
  }
  {
    // A failed start-up connect leaves nothing behind for the user's own.
    NoticeRig rig;
    rig.center.startup_connect_begins();
    rig.center.startup_connect_ended(false);
    rig.announce(S::Connected, true);
    EXPECT_TRUE(rig.shown().empty());
  }
  {
    AppSettings off;
    off.notify_on_connect = false;
    NoticeRig rig(off);
    rig.center.startup_connect_begins();
    rig.announce(S::Connected, false);
    EXPECT_TRUE(rig.shown().empty());
  }
}

TEST(NoticeCenter, AnnouncesEachUpdateOnceWhileTheWindowIsAway) {
  UpdateInfo info;
  info.latest_version_name = "1.1.0";
  info.latest_version_code = 10100;
  UpdateInfo later = info;
  later.latest_version_name = "1.2.0";
  later.latest_version_code = 10200;
  {
    NoticeRig rig;
    rig.center.update_found(info, true);  // the page shows its own prompt
    rig.center.update_found(info, false);
    rig.center.update_found(info, false);  // the next day's check: said already
    rig.center.update_found(later, false);
    EXPECT_EQ(rig.shown(),
              (std::vector<std::string>{"发现新版本 | NorvelVPN v1.1.0 已发布，打开应用即可更新",
                                        "发现新版本 | NorvelVPN v1.2.0 已发布，打开应用即可更新"}));
  }
  AppSettings off;
  off.notify_on_app_update = false;
  NoticeRig rig(off);
  rig.center.update_found(info, false);
  EXPECT_TRUE(rig.shown().empty());
}

// At most one plan notice a day, also across runs (the day is kept on disk).
TEST(NoticeCenter, AnnouncesAnEndingPlanAtMostOnceADay) {
  testing::IsolatedHome home;
  AsyncRuntime async;
  const auto now = static_cast<std::time_t>(kNow);
  {
    NoticeRig rig;
    testing::run(async, rig.center.plan_checked(now + 10 * kDay, now));  // not yet
    testing::run(async, rig.center.plan_checked(now + 2 * kDay, now));
    testing::run(async, rig.center.plan_checked(now + 2 * kDay, now + 60));
    EXPECT_EQ(
        rig.shown(),
        (std::vector<std::string>{"套餐即将到期 | 你的套餐将在 2 天后到期，续费后可继续使用"}));
    EXPECT_EQ(*load_plan_notice_day(), local_day(now));

    NoticeRig next_run;  // another process, the same data folder
    testing::run(async, next_run.center.plan_checked(now + 2 * kDay, now + 120));
    EXPECT_TRUE(next_run.shown().empty());
    testing::run(async, next_run.center.plan_checked(now + 2 * kDay, now + kDay));
    EXPECT_EQ(
        next_run.shown(),
        (std::vector<std::string>{"套餐即将到期 | 你的套餐将在 1 天内到期，续费后可继续使用"}));
  }
  AppSettings off;
  off.notify_on_plan_expiring = false;
  NoticeRig rig(off);
  testing::run(async, rig.center.plan_checked(now + kDay, now));
  EXPECT_TRUE(rig.shown().empty());
  async.shutdown();
}

}  // namespace
}  // namespace norvel
