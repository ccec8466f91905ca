#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "core/notices/notice_center.hpp"
#include "core/updater/updater.hpp"
#include "ipc/service_fetch.hpp"
#include "shell/main_thread.hpp"
#include "state/app_state.hpp"

namespace norvel::lib {

// The plan and update checks' first run, a few seconds after start.
inline constexpr std::chrono::milliseconds kFirstNoticeCheck{5000};

struct NoticeScheduleServices {
  AsyncRuntime& async;
  AppState& state;
  shell::MainThread& main;
  std::shared_ptr<NoticeCenter> notices;
  std::shared_ptr<const ServiceFetch> fetch;
  std::vector<std::string> service_bases;
  std::shared_ptr<Updater> updater;
  // Main thread: the main window is in front of the user.
  std::function<bool()> main_window_watched;
  std::chrono::milliseconds first_check = kFirstNoticeCheck;
};

// The checks behind the plan and update notices, on the main thread's
// timers: the first a few seconds after start, then again while the program
// sits in the tray for days. The page's own update check covers a main
// window in front of the user; this one only asks when it is not.
class NoticeSchedule final : public QObject {
 public:
  static constexpr std::chrono::hours kPlanInterval{3};
  static constexpr std::chrono::hours kUpdateInterval{24};

  explicit NoticeSchedule(NoticeScheduleServices services);
  void start();

 private:
  void check_plan();
  void check_update();

  NoticeScheduleServices services_;
  QTimer plan_timer_;
  QTimer update_timer_;
  TaskHandle plan_task_;
  TaskHandle update_task_;
};

}  // namespace norvel::lib
