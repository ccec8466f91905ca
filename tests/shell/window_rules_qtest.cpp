#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "support/async_run.hpp"
#include "support/temp_env.hpp"
#include "window/clean_quit.hpp"
#include "window/window_manager.hpp"

namespace norvel::window {
namespace {

TEST(MainWindowRules, SizeRepairBelowTheMinimumOnly) {
  EXPECT_TRUE(needs_size_repair(800, 500));
  EXPECT_TRUE(needs_size_repair(959, 720));
  EXPECT_TRUE(needs_size_repair(1080, 599));
  EXPECT_FALSE(needs_size_repair(960, 600));
  EXPECT_FALSE(needs_size_repair(1600, 1000));
}

TEST(MainWindowRules, OneRendererWatchdogActsPerWindowAndOnlyWhenWanted) {
  WindowFlags flags;
  flags.should_show_main = true;
  EXPECT_TRUE(renderer_watchdog_claims(flags));
  EXPECT_FALSE(renderer_watchdog_claims(flags));  // another watchdog of the same window

  WindowFlags ready;
  ready.should_show_main = true;
  ready.renderer_ready = true;
  EXPECT_FALSE(renderer_watchdog_claims(ready));
  WindowFlags silent;
  silent.should_show_main = true;
  silent.silent_startup = true;
  EXPECT_FALSE(renderer_watchdog_claims(silent));
  WindowFlags unwanted;
  EXPECT_FALSE(renderer_watchdog_claims(unwanted));
  EXPECT_FALSE(unwanted.renderer_timeout_fired.load());
}

TEST(CloseRules, PromptUntilAChoiceIsRemembered) {
  AppSettings settings;
  settings.close_behavior = CloseBehavior::QuitApp;
  EXPECT_EQ(close_action(settings), CloseAction::Prompt);
  settings.close_behavior_chosen = true;
  EXPECT_EQ(close_action(settings), CloseAction::Quit);
  settings.close_behavior = CloseBehavior::MinimizeToTray;
  EXPECT_EQ(close_action(settings), CloseAction::HideToTray);
}

// A clean quit's world: counts of stops, direct clears and exits.
struct QuitProbe {
  std::atomic<int> stops{0};
  std::atomic<int> clears{0};
  std::atomic<int> exits{0};
  std::atomic<int> status{-1};
  std::chrono::milliseconds stop_takes{0};

  CleanQuitHooks hooks() {
    CleanQuitHooks h;
    h.stop = [this]() -> boost::asio::awaitable<void> {
      ++stops;
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stop_takes);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    h.clear_system_proxy = [this]() -> Status {
      ++clears;
      return {};
    };
    h.exit = [this](int s) {
      status = s;
      ++exits;
    };
    return h;
  }
};

TEST(CleanQuit, RunsOnceAndExitsWithZero) {
  testing::IsolatedHome home;
  AsyncRuntime async;
  AppState state;
  QuitProbe probe;
  CleanQuit quit(async, state, probe.hooks());
  quit.request();
  quit.request();
  ASSERT_TRUE(testing::eventually([&] { return probe.exits.load() == 1; }));
  EXPECT_EQ(probe.status.load(), 0);
  EXPECT_EQ(probe.stops.load(), 1);
  EXPECT_EQ(probe.clears.load(), 0);
  const auto diagnostics = testing::read_text(home.log_dir() / "diagnostic.log");
  EXPECT_NE(diagnostics.find("clean-quit already running"), std::string::npos);
  EXPECT_NE(diagnostics.find("clean-quit runtime.stop completed"), std::string::npos);
}

TEST(CleanQuit, AHangingStopStillEndsTheProgram) {
  struct Row {
    ConnectionState state;
    int direct_clears;  // a connect that holds the engine: the proxy is cleared directly
  };
  for (auto row : {Row{ConnectionState::Connected, 0}, Row{ConnectionState::Connecting, 1}}) {
    SCOPED_TRACE(std::string(state_name(row.state)));
    testing::IsolatedHome home;
    AsyncRuntime async;
    AppState state;
    state.store_snapshot({row.state, std::nullopt, std::nullopt});
    QuitProbe probe;
    probe.stop_takes = std::chrono::hours(1);
    CleanQuit quit(async, state, probe.hooks(), std::chrono::milliseconds(300));
    quit.request();
    ASSERT_TRUE(testing::eventually([&] { return probe.exits.load() == 1; }));
    EXPECT_EQ(probe.status.load(), 0);
    EXPECT_EQ(probe.clears.load(), row.direct_clears);
    const auto diagnostics = testing::read_text(home.log_dir() / "diagnostic.log");
    EXPECT_NE(diagnostics.find("clean-quit runtime.stop timed out"), std::string::npos);
    EXPECT_NE(diagnostics.find("clean-quit exit"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvel::window
