#include <gtest/gtest.h>

#include "boot_log/log.hpp"
#include "commands/harness.hpp"
#include "commands/system.hpp"
#include "persistence/config_file.hpp"

namespace norvel {
namespace {

using testing::CommandHarness;

// An unusable path does not fail the command: the main window is shown and the answer is "null"
// either way. What differs is that the navigate event is held back and a log line is written.
TEST(WindowCommands, ShowMainNavigatesOnlyToSafePaths) {
  struct Case {
    std::string path;
    bool navigates;
  };
  // The explicit length 4 keeps the NUL and the "b" after it. Built from the literal alone, the
  // string would end at "/a", which has the shape of an accepted path, and the case would test
  // nothing.
  const std::vector<Case> cases = {
      {"/nodes", true},
      {"/", true},
      {"/settings?tab=advanced#top", true},
      {"//evil.example/x", false},
      {"nodes", false},
      {"", false},
      {std::string("/a\0b", 4), false},
      {"https://evil.example/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CommandHarness h;
    ScopedLogCapture logs;
    EXPECT_EQ(h.call("window_show_main", {{"path", c.path}}).text(), "null");
    EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"show_main"});
    auto navigations = h.events->payloads("navigate");
    if (c.navigates) {
      // Built with the same JSON library instead of by hand, so quoting and escaping match; the
      // query and fragment must come through unaltered.
      const std::string expected = nlohmann::json{{"path", c.path}}.dump();
      EXPECT_EQ(navigations, std::vector<std::string>{expected});
    } else {
      EXPECT_TRUE(navigations.empty());
      EXPECT_TRUE(logs.contains("ignored invalid main window navigation path"));
    }
  }
}

// The window error reaches the caller with its kind and message unchanged. The failure set once
// holds for both commands in the loop.
TEST(WindowCommands, AFailedShowIsTheAnswerAndNothingNavigates) {
  CommandHarness h;
  h.windows->fail_show(AppError::internal("create main window: no display"));
  for (const auto& [name, args] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"window_show_main", {{"path", "/nodes"}}}, {"window_show_login", {}}}) {
    EXPECT_EQ(h.call(name, args).text(),
              R"({"kind":"Internal","message":"create main window: no display"})");
  }
  // A navigate event sent before the show had succeeded would turn up here.
  EXPECT_TRUE(h.events->events().empty());

  // A second harness without the failure shows that window_show_login does navigate when its
  // window opens, so the empty event list above is not true by default.
  CommandHarness fine;
  EXPECT_TRUE(fine.call("window_show_login").ok());
  EXPECT_EQ(fine.events->payloads("navigate"),
            std::vector<std::string>{R"({"path":"/auth/login"})"});
}

// Closing a window that is not open counts as success, but touches no window and sends no event.
TEST(WindowCommands, CloseOnboardingOnlyWhenOpen) {
  CommandHarness h;
  EXPECT_EQ(h.call("window_close_onboarding").text(), "null");
  EXPECT_TRUE(h.windows->calls().empty());
  EXPECT_TRUE(h.events->events().empty());

  h.windows->open("onboarding");
  // Login stays open so that the event has one true and one false field: the payload must describe
  // the stack as it is after the close.
  h.windows->open("login");
  ScopedLogCapture logs;
  EXPECT_EQ(h.call("window_close_onboarding").text(), "null");
  EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"close onboarding"});
  EXPECT_EQ(h.events->payloads("window-stack-changed"),
            std::vector<std::string>{R"({"loginOpen":true,"onboardingOpen":false})"});
  EXPECT_TRUE(logs.contains("onboarding window closed"));

  // The close above took onboarding off the stack. Unless it is opened again, the command would
  // take the nothing-to-close path and answer "null" without meeting the failure.
  h.windows->open("onboarding");
  h.windows->fail_close("window is gone");
  EXPECT_EQ(h.call("window_close_onboarding").text(),
            R"({"kind":"Internal","message":"close onboarding: window is gone"})");
}

// One harness serves the whole sequence, so the order of the calls matters: the list compared
// below is the record of them all. Reading the stack leaves no entry in it.
TEST(WindowCommands, StackAndReadinessAndQuit) {
  CommandHarness h;
  EXPECT_EQ(h.call("window_stack_get").text(), R"({"loginOpen":false,"onboardingOpen":false})");
  EXPECT_EQ(h.call("window_show_onboarding").text(), "null");
  EXPECT_EQ(h.call("window_stack_get").text(), R"({"loginOpen":false,"onboardingOpen":true})");
  // The third argument names the window the call comes from; it reappears in the record as
  // "page_loaded onboarding".
  EXPECT_EQ(h.call("window_did_load", {}, "onboarding").text(), "null");
  EXPECT_EQ(h.call("window_hide_main").text(), "null");
  EXPECT_EQ(h.call("system_copy_text", {{"text", "邀请码 AB12"}}).text(), "null");
  EXPECT_EQ(h.call("app_quit_clean").text(), "null");
  EXPECT_EQ(h.windows->calls(),
            (std::vector<std::string>{"open_onboarding", "page_loaded onboarding",
                                      "hide_main_to_tray", "copy_text 邀请码 AB12", "clean_quit"}));

  h.windows->fail_hide(AppError::internal("hide main: busy"));
  EXPECT_EQ(h.call("window_hide_main").text(),
            R"({"kind":"Internal","message":"hide main: busy"})");
}

// Each block has its own harness, so the settings and window calls of one choice cannot show up in
// the next.
TEST(WindowCommands, CloseChoiceRemembersOnlyWhenAsked) {
  {
    CommandHarness h;
    EXPECT_EQ(
        h.call("window_apply_close_choice", {{"behavior", "minimize_to_tray"}, {"remember", false}})
            .text(),
        "null");
    EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"hide_main_to_tray"});
    // Without "remember" the choice is applied once and no settings file is created.
    EXPECT_FALSE(std::filesystem::exists(h.config_file()));
  }
  {
    CommandHarness h;
    EXPECT_EQ(
        h.call("window_apply_close_choice", {{"behavior", "quit_app"}, {"remember", true}}).text(),
        "null");
    EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"clean_quit"});
    // Parsed back from the file, because a check of the settings in memory would pass even if
    // nothing had been written.
    auto saved = parse_settings(testing::read_text(h.config_file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->close_behavior, CloseBehavior::QuitApp);
    EXPECT_TRUE(saved->close_behavior_chosen);
  }
  {
    // The save fails: logged, the choice still applies this time, and memory
    // keeps saying what the file says, so the next close asks again.
    CommandHarness h;
    // A directory with something in it now sits where the settings file belongs. A file can
    // neither be opened for writing there nor renamed over it, so the save has to fail.
    std::filesystem::create_directories(h.config_file() / "blocked");
    ScopedLogCapture logs;
    EXPECT_EQ(
        h.call("window_apply_close_choice", {{"behavior", "minimize_to_tray"}, {"remember", true}})
            .text(),
        "null");
    EXPECT_TRUE(logs.contains("save settings after close-choice failed"));
    EXPECT_FALSE(h.state.settings().close_behavior_chosen);
    EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"hide_main_to_tray"});
  }
}

TEST(SystemCommands, OpenUrlAcceptsOnlyWebAddressesWithAHostAndMailLinks) {
  struct Case {
    std::string url;
    std::optional<std::string> host;
    // Mail links have no host, so this flag tells an accepted mail link from a refused address;
    // rows that leave it out mean false.
    bool mail = false;
  };
  // Spaces at the edges of a host are trimmed, as " example.com " shows, but a space or no-break
  // space inside it refuses the address. The scheme matches in either case, while the host keeps
  // its own capitals.
  const std::vector<Case> cases = {
      {"https://example.com/a?b=1", "example.com"},
      {"HTTPS://Example.com", "Example.com"},
      {"http://example.com?x", "example.com"},
      {"http:// example.com /x", "example.com"},
      {"mailto:someone@example.com", std::nullopt, true},
      {"MAILTO:a@b.example?subject=%E5%B7%A5%E5%8D%95", std::nullopt, true},
      {"mailto:", std::nullopt},
      {"mailto:no-address", std::nullopt},
      {"mailto:a@b.example\n--x", std::nullopt},
      {"mailto:a @b.example", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://exa\xC2\xA0mple.com/", std::nullopt},
      {"ftp://example.com/", std::nullopt},
      {"javascript://example.com/%0Aalert(1)", std::nullopt},
      {"example.com", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(commands::system::web_url_host(c.url), c.host);
    CommandHarness h;
    ScopedLogCapture logs;
    auto answer = h.call("system_open_url", {{"url", c.url}});
    if (c.host || c.mail) {
      EXPECT_EQ(answer.text(), "null");
      EXPECT_EQ(h.opener->urls(), std::vector<std::string>{c.url});  // unchanged
      EXPECT_TRUE(logs.contains("opened external url"));
      // Bites on the accepted MAILTO row: the log notes that something was opened without giving
      // the address.
      EXPECT_FALSE(logs.contains("a@b.example"));
    } else {
      EXPECT_EQ(answer.reply.value["kind"], "Permission");
      EXPECT_TRUE(h.opener->urls().empty());
    }
  }

  // A failing opener answers Internal, unlike a refused address, which answers Permission and
  // never reaches the opener.
  CommandHarness h;
  h.opener->fail_with("/usr/bin/xdg-open: No such file or directory");
  EXPECT_EQ(
      h.call("system_open_url", {{"url", "https://example.com"}}).text(),
      R"({"kind":"Internal","message":"shell.open: /usr/bin/xdg-open: No such file or directory"})");
}

TEST(SystemCommands, HelperCheckLooksForItsFileAndRecordsTheAnswer) {
  CommandHarness h;
  // Starts from the opposite of the expected result, so the check below proves that the command
  // itself wrote the flag.
  h.state.set_helper_missing(false);
  EXPECT_EQ(h.call("system_check_helper").text(), "\"not_installed\"");
  EXPECT_TRUE(h.state.helper_missing());
  // The file appears between two calls on one harness, so the second answer has to come from a new
  // look at the disk.
  testing::write_text(h.home.home() / "helper.plist", "<plist/>");
  EXPECT_EQ(h.call("system_check_helper").text(), "\"installed\"");
  EXPECT_FALSE(h.state.helper_missing());
}

}  // namespace
}  // namespace norvel
