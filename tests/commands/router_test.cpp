/*
 * Tests the command router from the caller's side: which names it accepts, how it refuses bad
 * arguments, on which thread it answers and what its errors look like. The router tests build a
 * CommandHarness, call commands by name with JSON arguments and compare the replies, then look at
 * the harness's fakes, state or files for side effects. They tell three kinds of reply apart: Ok
 * with a result, Refused with plain text, and Error with an object of kind and message. The
 * command table and the log level reader are tested directly, without a router.
 */
#include <gtest/gtest.h>

#include <set>

#include "commands/harness.hpp"
#include "commands/logs.hpp"
#include "commands/mod.hpp"

namespace norvel {
namespace {

using commands::CommandReply;
using testing::CommandHarness;

// The page's whole command vocabulary; the table may name nothing else.
const std::set<std::string> kAllCommands = {
    "auth_save_token",
    "auth_get_token",
    "auth_token_value",
    "auth_clear_token",
    "auth_get_subscribe_url",
    "auth_set_subscribe_url",
    "subscription_refresh",
    "subscription_cached",
    "connection_start",
    "connection_stop",
    "connection_state",
    "core_status",
    "nodes_list",
    "nodes_select",
    "nodes_test_delay",
    "nodes_test_all",
    "settings_get",
    "settings_update",
    "settings_set_autostart",
    "settings_set_mode",
    "logs_start",
    "logs_stop",
    "profile_snapshot",
    "profile_reload",
    "providers_list",
    "provider_refresh",
    "core_runtime_config",
    "boot_log",
    "window_did_load",
    "window_show_main",
    "window_hide_main",
    "window_show_login",
    "window_show_onboarding",
    "window_close_onboarding",
    "window_apply_close_choice",
    "window_stack_get",
    "app_quit_clean",
    "system_open_url",
    "system_copy_text",
    "system_check_helper",
    "system_install_helper",
    "system_check_for_update",
    "system_install_update",
    "system_open_download_site",
};

TEST(CommandTable, NamesEachCommandOnceAndOnlyKnownOnes) {
  // A name typed twice in the set above would collapse into one and lower this count. A new
  // command needs its name there and a higher number here.
  ASSERT_EQ(kAllCommands.size(), 44u);
  std::set<std::string> seen;
  for (const auto& row : commands::command_table()) {
    EXPECT_TRUE(kAllCommands.count(std::string(row.name))) << row.name;
    // insert reports false for a name the set already holds, which is how a repeated row shows up.
    EXPECT_TRUE(seen.insert(std::string(row.name)).second) << "twice: " << row.name;
  }
}

// Refusals come from the bridge, as plain text, before any body runs.
TEST(CommandRouter, RefusesUnknownNamesAndUnreadableArguments) {
  CommandHarness h;
  struct Case {
    std::string name;
    nlohmann::json args;
    std::string text;
  };
  // Names match exactly: a capital or a trailing space makes an unknown command, and the message
  // repeats the name as given, so the empty one leaves two spaces in a row. The empty braces make
  // null arguments, which play no part because the name is refused first.
  const std::vector<Case> cases = {
      {"Auth_Get_Token", {}, "Command Auth_Get_Token not found"},
      {"auth_get_token ", {}, "Command auth_get_token  not found"},
      {"", {}, "Command  not found"},
      {"auth_set_subscribe_url", nlohmann::json::object(),
       "invalid args `url` for command `auth_set_subscribe_url`: command auth_set_subscribe_url "
       "missing required key url"},
      {"auth_set_subscribe_url",
       {{"url", nullptr}},
       "invalid args `url` for command `auth_set_subscribe_url`: invalid type: null, expected a "
       "string"},
      {"auth_save_token",
       {{"token", "t"}},
       "invalid args `subscribeUrl` for command `auth_save_token`: command auth_save_token "
       "missing required key subscribeUrl"},
      {"settings_set_autostart",
       {{"enable", "yes"}},
       "invalid args `enable` for command `settings_set_autostart`: invalid type: string \"yes\", "
       "expected a boolean"},
      {"settings_set_mode",
       {{"mode", "vpn"}},
       "invalid args `mode` for command `settings_set_mode`: unknown variant `vpn`, expected "
       "`system_proxy` or `tun`"},
      {"window_show_main",
       {{"path", 5}},
       "invalid args `path` for command `window_show_main`: invalid type: integer `5`, expected a "
       "string"},
      // Left to right: the first argument that fails is the one reported.
      {"window_apply_close_choice", nlohmann::json::object(),
       "invalid args `behavior` for command `window_apply_close_choice`: command "
       "window_apply_close_choice missing required key behavior"},
      {"window_apply_close_choice",
       {{"behavior", "quit_app"}, {"remember", 1}},
       "invalid args `remember` for command `window_apply_close_choice`: invalid type: integer "
       "`1`, expected a boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args.dump());
    auto answer = h.call(c.name, c.args);
    EXPECT_EQ(answer.reply.kind, CommandReply::Kind::Refused);
    EXPECT_EQ(answer.reply.value, c.text);
    // The callback ran before invoke returned, so a refusal is answered on the spot and not left
    // to a worker.
    EXPECT_TRUE(answer.before_return);
  }
  // Nothing ran: no keychain call, no window, no event, no file.
  EXPECT_EQ(h.secrets->call_count(), 0u);
  // Two window commands were called above with bad arguments, so an empty list shows that their
  // bodies did not run.
  EXPECT_TRUE(h.windows->calls().empty());
  EXPECT_TRUE(h.events->events().empty());
  EXPECT_FALSE(std::filesystem::exists(h.autostart_file()));
}

TEST(CommandRouter, SettingsThatBreakTheReadingRulesAreRefusedBeforeAnythingIsSaved) {
  CommandHarness h;
  // The settings reader does not know this mode, which makes the whole settings argument
  // unreadable. The call therefore ends as a refusal by the router and not as an error from the
  // command.
  auto answer = h.call("settings_update", {{"settings", {{"mode", "vpn"}}}});
  ASSERT_EQ(answer.reply.kind, CommandReply::Kind::Refused);
  EXPECT_TRUE(answer.reply.value.get<std::string>().starts_with(
      "invalid args `settings` for command `settings_update`: "))
      << answer.text();
  // A new home has no config.json, so its absence shows that nothing was saved; the state must
  // still equal the defaults.
  EXPECT_FALSE(std::filesystem::exists(h.config_file()));
  EXPECT_EQ(h.state.settings(), AppSettings{});
}

TEST(CommandRouter, AnOptionalArgumentMayBeAbsentOrNull) {
  for (const auto& args : {nlohmann::json::object(), nlohmann::json{{"path", nullptr}}}) {
    SCOPED_TRACE(args.dump());
    // Each round gets a new harness, so that the window call of the first does not show up in the
    // second.
    CommandHarness h;
    auto answer = h.call("window_show_main", args);
    EXPECT_TRUE(answer.ok()) << answer.text();
    EXPECT_EQ(answer.text(), "null");
    EXPECT_EQ(h.windows->calls(), std::vector<std::string>{"show_main"});
    // Without a path the window is shown, but the page is not told to go anywhere.
    EXPECT_TRUE(h.events->payloads("navigate").empty());
  }
}

// boot_log answers on the calling thread before invoke returns; every other
// command answers later, from a worker.
TEST(CommandRouter, OnlyBootLogRunsOnTheCallingThread) {
  CommandHarness h;
  auto boot = h.call("boot_log", {{"label", "ui_mounted"}});
  EXPECT_TRUE(boot.ok());
  EXPECT_TRUE(boot.before_return);
  // The harness notes the thread inside the callback, so this compares where the answer was
  // delivered, not where it was read.
  EXPECT_EQ(boot.thread, std::this_thread::get_id());

  auto task = h.call("connection_state");
  EXPECT_TRUE(task.ok());
  EXPECT_NE(task.thread, std::this_thread::get_id());
}

// The first half fixes the JSON of three errors with no router involved; the second half checks
// that errors raised inside commands arrive in the same form.
TEST(CommandRouter, ErrorsTravelAsTheEnvelope) {
  EXPECT_EQ(AppError::internal("empty node name").envelope().dump(),
            R"({"kind":"Internal","message":"empty node name"})");
  EXPECT_EQ(AppError::core_not_running().envelope().dump(),
            R"({"kind":"CoreNotRunning","message":"mihomo not running"})");
  EXPECT_EQ(AppError::helper_missing().envelope().dump(),
            R"({"kind":"HelperMissing","message":"helper not installed"})");

  CommandHarness h;
  auto helper = h.call("system_install_helper");
  EXPECT_EQ(helper.reply.kind, CommandReply::Kind::Error);
  // The raw strings need the delimiter x because the message has a closing parenthesis followed by
  // a quote, which would end a plain raw string early.
  EXPECT_EQ(helper.text(),
            R"x({"kind":"Internal","message":"macOS Helper installation requires SMJobBless + )x"
            R"x(Developer ID signing (Stage H)"})x");
  // The argument is a readable string, so the router lets it through; the scheme is judged inside
  // the command and gives an error, not a refusal.
  auto file = h.call("system_open_url", {{"url", "file:///etc/passwd"}});
  EXPECT_EQ(
      file.text(),
      R"x({"kind":"Permission","message":"system_open_url: only http(s) URLs are allowed"})x");
}

TEST(CommandRouter, ReadersAnswerFromTheState) {
  CommandHarness h;
  EXPECT_EQ(h.call("connection_state").text(),
            R"({"state":"NotLoggedIn","currentNode":null,"currentDelayMs":null,"manualProxy":null})");
  EXPECT_EQ(h.call("settings_get").reply.value, settings_json(AppSettings{}));
  EXPECT_EQ(h.call("subscription_cached").text(), "false");

  auto snapshot = h.call("profile_snapshot");
  ASSERT_TRUE(snapshot.ok()) << snapshot.text();
  // The path contains the temporary home, so only its ending is compared, and the text check below
  // starts at sizeBytes.
  EXPECT_TRUE(snapshot.reply.value["path"].get<std::string>().ends_with("subscription.yaml"));
  EXPECT_EQ(snapshot.text().substr(snapshot.text().find("\"sizeBytes\"")),
            R"("sizeBytes":0,"modifiedAtMs":0,"exists":false})");

  // The file is written straight to disk with no command in between, so the next answers have to
  // come from looking at the disk again.
  testing::write_text(h.home.data_dir() / "clash/subscription.yaml", "proxies: []\n");
  EXPECT_EQ(h.call("subscription_cached").text(), "true");
  auto present = h.call("profile_snapshot").reply.value;
  // "proxies: []" is 11 characters and the line break makes 12.
  EXPECT_EQ(present["sizeBytes"], 12);
  EXPECT_EQ(present["exists"], true);
  // The bound tells milliseconds from seconds: a present-day time is about 1.7 billion in seconds,
  // far below 1.6 trillion.
  EXPECT_GT(present["modifiedAtMs"].get<std::uint64_t>(), 1'600'000'000'000u);
}

// No level at all means info, but an empty string is refused. Words match exactly, so capitals,
// the short "warn", a trailing space or extra text after a valid word fail, and the error repeats
// the word as given.
TEST(LogStreamLevel, OnlyTheEnginesWordsReachTheStream) {
  EXPECT_EQ(*commands::logs::stream_level(std::nullopt), "info");
  for (const char* level : {"debug", "info", "warning", "error", "silent"}) {
    EXPECT_EQ(*commands::logs::stream_level(level), level);
  }
  for (const char* level : {"INFO", "warn", "", "info&secret=x", "info "}) {
    SCOPED_TRACE(level);
    auto refused = commands::logs::stream_level(level);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), AppError::internal(std::string("invalid log level: ") + level));
  }
}

}  // namespace
}  // namespace norvel
