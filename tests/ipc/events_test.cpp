/*
 * Checks the events sent to the page: the exact JSON text of the payloads, and what becomes of an
 * event that cannot be delivered. An emit function builds a payload and passes it through the
 * AppHandle to a broadcaster, which here records, refuses or throws. Failed deliveries must end as
 * log lines and never reach the sender. Tests that look for log lines start capturing before they
 * emit.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

#include "boot_log/log.hpp"
#include "ipc/events.hpp"
#include "support/fake_hosts.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::FakeWindows;
using testing::RecordingBroadcaster;

TEST(Events, PayloadsKeepKeyOrderAndWriteNulls) {
  // Compared as text because key order and number format matter: 18446744073709551615 is the
  // largest 64-bit unsigned value and would lose digits as a double. An absent delay is written as
  // null, not left out.
  const std::vector<std::pair<nlohmann::ordered_json, std::string>> cases = {
      {payload::traffic(1, 18446744073709551615ull), R"({"up":1,"down":18446744073709551615})"},
      {payload::mihomo_log("warning", "dial failed", 1700000000000),
       R"({"kind":"warning","payload":"dial failed","ts":1700000000000})"},
      {payload::node_changed("HK", std::nullopt), R"({"name":"HK","delayMs":null})"},
      {payload::node_changed("HK", 88), R"({"name":"HK","delayMs":88})"},
      {payload::network_changed(false, NetworkKind::Offline),
       R"({"online":false,"kind":"offline"})"},
      {payload::network_changed(true, NetworkKind::Other), R"({"online":true,"kind":"other"})"},
      {payload::download_progress("mirror", 10, 20),
       R"({"sourceName":"mirror","downloaded":10,"total":20})"},
      {payload::token_invalidated("user_logout"), R"({"reason":"user_logout"})"},
      {payload::window_stack(true, false), R"({"loginOpen":true,"onboardingOpen":false})"},
      {payload::navigate("/nodes"), R"({"path":"/nodes"})"},
      {payload::empty(), "{}"},
  };
  for (const auto& [json, text] : cases) EXPECT_EQ(json.dump(), text);
}

TEST(Events, WindowStackUsesOverridesElseAsksTheWindows) {
  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  auto windows = std::make_shared<FakeWindows>();
  // Only onboarding is open, so the windows themselves answer false for login and true for
  // onboarding.
  windows->open("onboarding");
  AppHandle app(broadcaster, windows);

  emit_window_stack(app);
  emit_window_stack(app, std::nullopt, false);  // just destroyed, not yet gone
  // Each override replaces only its own flag: login is forced to true here, while onboarding is
  // still asked of the windows and stays true.
  emit_window_stack(app, true, std::nullopt);

  auto events = broadcaster->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "window-stack-changed");
  EXPECT_EQ(events[0].second, R"({"loginOpen":false,"onboardingOpen":true})");
  EXPECT_EQ(events[1].second, R"({"loginOpen":false,"onboardingOpen":false})");
  EXPECT_EQ(events[2].second, R"({"loginOpen":true,"onboardingOpen":true})");
}

// Logging is installed in a forked child, so the test process keeps its own logging state. The
// parent reads the log file only after the child has ended.
TEST(Events, RefusedSendIsOnlyAWarning) {
  testing::IsolatedHome home;
  // Set before the fork so that the child inherits it. Colour codes inside a line would break the
  // plain text search below.
  testing::ScopedEnv colour("NO_COLOR", "1");
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // The inner block ends the session before `_exit`, which runs no destructors and would
      // otherwise skip its cleanup.
      auto session = install_logging();
      auto broadcaster = std::make_shared<RecordingBroadcaster>();
      broadcaster->refuse_with("window gone");
      AppHandle app(broadcaster, nullptr);
      emit_navigate(app, "/auth/login");
      emit_download_progress(app, "primary", 1, 2);
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Status 0 shows the child got past both emits; a crash or an escaped exception would end it
  // differently.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto log = testing::read_text(home.log_dir() / "app.log");
  EXPECT_NE(log.find("norvel_desktop_shell_lib::ipc::events: failed to emit event event=navigate "
                     "err=\"window gone\""),
            std::string::npos)
      << log;
  // The second event is logged too, so one refusal does not stop later sends.
  EXPECT_NE(log.find("event=update-download-progress"), std::string::npos) << log;
}

// Before the shell installs its hosts nobody could receive an event: that is
// not a failure worth a warning, and the tray hook is only run once set.
TEST(Events, WithoutAShellEventsAreDroppedQuietlyAndTheTrayHookWaitsToBeSet) {
  ScopedLogCapture logs;
  AppHandle app;
  emit_navigate(app, "/nodes");
  emit_window_stack(app);
  EXPECT_TRUE(logs.lines().empty());

  int rebuilds = 0;
  // No hook is set yet, so this call does nothing and is not made up for later: the final count is
  // 1, not 2.
  app.rebuild_tray();
  app.set_tray_rebuild_hook([&rebuilds] { ++rebuilds; });
  app.rebuild_tray();
  EXPECT_EQ(rebuilds, 1);
}

// A shell that throws while handing an event over must not take the sender down.
TEST(Events, ABroadcasterThatThrowsIsLoggedNotPassedOn) {
  // A refusal is returned as a value, but this broadcaster leaves by exception. Both must end in
  // the same log line, with the exception's text as `err`.
  struct ThrowingBroadcaster : Broadcaster {
    std::optional<std::string> broadcast(std::string_view, const std::string&) override {
      throw std::runtime_error("channel closed");
    }
  };
  ScopedLogCapture logs;
  AppHandle app(std::make_shared<ThrowingBroadcaster>(), nullptr);
  EXPECT_NO_THROW(emit_navigate(app, "/nodes"));
  EXPECT_TRUE(logs.contains("failed to emit event event=navigate err=\"channel closed\""))
      << (logs.lines().empty() ? "" : logs.lines().front());
}

}  // namespace
}  // namespace norvel
