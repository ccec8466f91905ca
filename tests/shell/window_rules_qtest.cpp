/*
 * Tests the rules for windows and for quitting: when a size is repaired, which watchdog may act,
 * how creation errors are worded, and what closing the main window does. The quit tests run
 * CleanQuit on a real AsyncRuntime with hooks from QuitProbe, which count calls instead of
 * touching the system. They poll until the exit hook has run, then check the counters and the
 * diagnostic log.
 */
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
  // One short side is enough: 959x720 fails on width alone and 1080x599 on height alone, while
  // exactly 960x600 passes.
  EXPECT_TRUE(needs_size_repair(800, 500));
  EXPECT_TRUE(needs_size_repair(959, 720));
  EXPECT_TRUE(needs_size_repair(1080, 599));
  EXPECT_FALSE(needs_size_repair(960, 600));
  EXPECT_FALSE(needs_size_repair(1600, 1000));
}

TEST(MainWindowRules, OneRendererWatchdogActsPerWindowAndOnlyWhenWanted) {
  WindowFlags flags;
  flags.should_show_main = true;
  // The claim both asks and takes: the first call sets the fired flag, so the second is refused
  // although nothing else changed.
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
  // A refused claim must leave the flag unset, or a window wanted later could no longer be
  // claimed.
  EXPECT_FALSE(unwanted.renderer_timeout_fired.load());
}

// A window that cannot be made is named in the error, whatever failed
// beneath it.
TEST(MainWindowRules, CreationFailuresNameTheWindow) {
  testing::IsolatedHome home;
  AsyncRuntime async;
  AppState state;
  state.set_credentials({"token", std::nullopt});
  AppHandle app(nullptr, nullptr);
  shell::MainThread main;
  WindowManager windows(WindowServices{
      .state = state,
      .app = app,
      .async = async,
      .main = main,
      .create_window = [](std::string) -> Result<std::unique_ptr<shell::PageWindow>> {
        return fail(AppError::internal("load norvel-web: libQt6WebEngineCore.so.6: not found"));
      },
      .attach_bridge = {},
      .adopt_menus = {},
      .clean_quit = {},
  });
  auto main_window = windows.create_main_window();
  ASSERT_FALSE(main_window);
  // Compares the whole error, so the kind must stay Internal and the inner message must follow the
  // prefix unchanged.
  EXPECT_EQ(main_window.error(),
            AppError::internal(
                "create main window: load norvel-web: libQt6WebEngineCore.so.6: not found"));
  auto onboarding = windows.open_onboarding();
  ASSERT_FALSE(onboarding);
  EXPECT_EQ(onboarding.error().message().rfind("create onboarding window: ", 0), 0u)
      << onboarding.error().debug();
  async.shutdown();
}

TEST(CloseRules, PromptUntilAChoiceIsRemembered) {
  AppSettings settings;
  // The stored behavior alone is not a choice: until close_behavior_chosen is set, QuitApp still
  // leads to the prompt.
  settings.close_behavior = CloseBehavior::QuitApp;
  EXPECT_EQ(close_action(settings), CloseAction::Prompt);
  settings.close_behavior_chosen = true;
  EXPECT_EQ(close_action(settings), CloseAction::Quit);
  settings.close_behavior = CloseBehavior::MinimizeToTray;
  EXPECT_EQ(close_action(settings), CloseAction::HideToTray);
}

// A clean quit's world: counts of refusals, stops, direct clears and exits.
struct QuitProbe {
  // The counters are atomic because the test thread polls them while the hooks may run on the
  // runtime's threads.
  std::atomic<int> refusals{0};
  std::atomic<int> stops{0};
  std::atomic<int> clears{0};
  std::atomic<int> exits{0};
  // Starts at -1 so that a later 0 can only come from the exit hook.
  std::atomic<int> status{-1};
  std::chrono::milliseconds stop_takes{0};

  // The hooks capture `this`, so the probe must outlive the CleanQuit that holds them; the tests
  // declare it first for that reason.
  CleanQuitHooks hooks() {
    CleanQuitHooks h;
    h.refuse_connections = [this] { ++refusals; };
    h.stop = [this]() -> boost::asio::awaitable<void> {
      ++stops;
      // Waits on the coroutine's own executor, which suspends the stop without blocking a thread.
      // A zero stop_takes completes at once.
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, stop_takes);
      co_await timer.async_wait(boost::asio::use_awaitable);
    };
    h.clear_system_proxy = [this]() -> Status {
      ++clears;
      return {};
    };
    h.exit = [this](int s) {
      // The status is stored before the count goes up, so a test that has seen exits reach 1 reads
      // the final status.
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
  // The second request must change no counter; its only trace is the "already running" line in the
  // log.
  quit.request();
  ASSERT_TRUE(testing::eventually([&] { return probe.exits.load() == 1; }));
  EXPECT_EQ(probe.status.load(), 0);
  EXPECT_EQ(probe.refusals.load(), 1);
  EXPECT_EQ(probe.stops.load(), 1);
  // The stop finished in time, so the direct clearing of the proxy is not used.
  EXPECT_EQ(probe.clears.load(), 0);
  const auto diagnostics = testing::read_text(home.log_dir() / "diagnostic.log");
  EXPECT_NE(diagnostics.find("clean-quit already running"), std::string::npos);
  EXPECT_NE(diagnostics.find("clean-quit runtime.stop completed"), std::string::npos);
}

// Whatever held the stop up (a connect, a watchdog restart after a crash, a
// hanging tool), the proxy is cleared directly before the exit.
TEST(CleanQuit, AHangingStopStillEndsTheProgramWithTheProxyCleared) {
  for (auto held_in :
       {ConnectionState::Connected, ConnectionState::CoreCrashed, ConnectionState::Connecting}) {
    SCOPED_TRACE(std::string(state_name(held_in)));
    testing::IsolatedHome home;
    AsyncRuntime async;
    AppState state;
    state.store_snapshot({held_in, std::nullopt, std::nullopt});
    QuitProbe probe;
    // The stop would take an hour against a limit of 300 ms, so the exit seen within the ten
    // seconds of `eventually` can only come from the timeout path.
    probe.stop_takes = std::chrono::hours(1);
    CleanQuit quit(async, state, probe.hooks(), std::chrono::milliseconds(300));
    quit.request();
    ASSERT_TRUE(testing::eventually([&] { return probe.exits.load() == 1; }));
    EXPECT_EQ(probe.status.load(), 0);
    EXPECT_EQ(probe.refusals.load(), 1);
    EXPECT_EQ(probe.clears.load(), 1);
    const auto diagnostics = testing::read_text(home.log_dir() / "diagnostic.log");
    EXPECT_NE(diagnostics.find("clean-quit runtime.stop timed out"), std::string::npos);
    EXPECT_NE(diagnostics.find("clean-quit exit"), std::string::npos);
  }
}

}  // namespace
}  // namespace norvel::window
