#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "core/updater/updater_info.hpp"
#include "platform/desktop_notifications.hpp"
#include "state/app_state.hpp"

namespace norvel {

// Decides which events become a desktop notice, each behind its switch in
// the settings: a connect the user did not watch happen, a plan in its last
// days (once a day), an update found while the main window is away.
class NoticeCenter {
 public:
  // Notices are handed to `sink` on `pool`, one by one, never waited for.
  NoticeCenter(AppState& state, boost::asio::thread_pool& pool,
               std::shared_ptr<platform::DesktopNotifications> sink);

  // Main thread: each announced snapshot. `watched`: the main window is in
  // front of the user (shown, not minimised).
  void connection_changed(const ConnectionSnapshot& snapshot, bool watched);
  // Any thread: the connect the program makes by itself at start is under
  // way; its success is announced whoever watches. Ended by its outcome.
  void startup_connect_begins();
  void startup_connect_ended(bool connected);

  // Main thread: the automatic check found `info`. One notice per version.
  void update_found(const UpdateInfo& info, bool watched);

  // The account's plan ends at `expired_at`: a notice in its last days, at
  // most once per local day (kept on disk across runs). Blocking steps run
  // on the pool.
  boost::asio::awaitable<void> plan_checked(std::optional<std::int64_t> expired_at,
                                            std::time_t now);

 private:
  void send(platform::Notice notice);

  AppState& state_;
  boost::asio::thread_pool& pool_;
  std::shared_ptr<platform::DesktopNotifications> sink_;
  // Main thread only.
  ConnectionState last_state_ = ConnectionState::NotLoggedIn;
  std::set<std::uint64_t> updates_announced_;
  // The start-up connect: asked for, and (once it succeeded) waiting for
  // its Connected snapshot.
  std::atomic<bool> startup_connect_ = false;
  std::mutex plan_mutex_;  // one plan check at a time decides and records
};

}  // namespace norvel
