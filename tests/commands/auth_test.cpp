/*
 * Exercises the account commands through CommandHarness, which gives access to the connection
 * state, the secret store, the emitted events and the home directory behind them. Sign-in is
 * expected to put the credentials in memory and in the store and to move the state out of
 * NotLoggedIn once; sign-out has to undo all of it, even when the store refuses. Several tests
 * race two commands on separate threads, some over many rounds, and join them before judging the
 * final state. Replies are mostly compared as JSON text, where "null" is the answer of a command
 * that succeeded with nothing to return.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "boot_log/log.hpp"
#include "commands/harness.hpp"
#include "persistence/config_file.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

using Op = MemorySecretStore::Operation;
using testing::CommandHarness;

nlohmann::json sign_in(const std::string& token, const std::string& url) {
  return {{"token", token}, {"subscribeUrl", url}};
}

TEST(AuthCommands, SignInSurvivesARefusingKeychainAndLeavesNotLoggedInOnce) {
  CommandHarness h;
  // Saved ahead of sign-in because sign-in picks it up: it comes back as the current node in the
  // snapshot and in the event.
  ASSERT_TRUE(save_last_node("HK 01"));
  h.secrets->fail(Op::Write, {SecretStoreError::Stage::Call, "denied"});

  ScopedLogCapture logs;
  // The store refuses the write, yet the command still succeeds, and the reads that follow have to
  // be served from memory.
  auto first = h.call("auth_save_token", sign_in("tok-1", "https://panel.test/s"));
  EXPECT_EQ(first.text(), "null");
  EXPECT_TRUE(logs.contains("keyring save_token failed; relying on in-memory cache"));
  EXPECT_EQ(h.call("auth_get_token").text(), "true");
  EXPECT_EQ(h.call("auth_token_value").text(), "\"tok-1\"");
  EXPECT_EQ(h.call("auth_get_subscribe_url").text(), "\"https://panel.test/s\"");
  EXPECT_EQ(h.state.snapshot(),
            (ConnectionSnapshot{ConnectionState::Disconnected, "HK 01", std::nullopt}));

  // A second sign-in changes the token but not the state: no second event.
  h.secrets->clear_failures();
  EXPECT_TRUE(h.call("auth_save_token", sign_in("tok-2", "")).ok());
  EXPECT_EQ(h.call("auth_token_value").text(), "\"tok-2\"");
  // The store accepts writes again, so this sign-in reaches it. The empty URL sent along does not
  // make the command fail.
  EXPECT_EQ(h.secrets->item(kKeyringService, kTokenAccount), "tok-2");
  // One payload for two sign-ins: the event marks the step from NotLoggedIn to Disconnected, and
  // the second sign-in found that step already taken.
  EXPECT_EQ(h.events->payloads("connection-state-changed"),
            std::vector<std::string>{
                R"({"state":"Disconnected","currentNode":"HK 01","currentDelayMs":null,"manualProxy":null})"});
  // The tray is not asked to rebuild by sign-in.
  EXPECT_TRUE(h.windows->calls().empty());
}

TEST(AuthCommands, RacingSignInsMoveTheStateOnce) {
  CommandHarness h;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) {
    callers.emplace_back([&h, i] {
      EXPECT_TRUE(h.call("auth_save_token", sign_in("tok-" + std::to_string(i), "u")).ok());
    });
  }
  for (auto& caller : callers) caller.join();
  // Whichever caller comes first makes the move. If checking the state and changing it were two
  // separate steps, several callers could each see NotLoggedIn and each send an event.
  EXPECT_EQ(h.events->payloads("connection-state-changed").size(), 1u);
  EXPECT_EQ(h.state.snapshot().state, ConnectionState::Disconnected);
}

// Sign-out leaves nothing of the account: engine stopped first, cache,
// keychain items, cached subscription and node addresses all gone.
TEST(AuthCommands, SignOutStopsTheConnectionAndForgetsTheAccount) {
  CommandHarness h;
  ASSERT_TRUE(h.call("auth_save_token", sign_in("tok", "https://panel.test/s")).ok());
  // The connection is only pretended, to give sign-out a state, a node address and a cached file
  // to clear.
  h.state.store_snapshot({ConnectionState::Connected, "JP 1", 40});
  h.state.set_node_endpoints({{"JP 1", {"203.0.113.7", 443}}});
  const auto cached = h.home.data_dir() / "clash/subscription.yaml";
  testing::write_text(cached, "proxies: []\n");
  // The token deletion fails; the URL item must go anyway.
  h.secrets->fail(Op::Remove, {SecretStoreError::Stage::Call, "denied"}, "auth_data");

  ScopedLogCapture logs;
  EXPECT_EQ(h.call("auth_clear_token").text(), "null");
  // The stop recorded the state it found. Connected shows that it ran before sign-out reset the
  // state.
  EXPECT_EQ(h.stops_seen, std::vector<ConnectionState>{ConnectionState::Connected});
  EXPECT_EQ(h.call("auth_get_token").text(), "false");
  EXPECT_EQ(h.call("auth_token_value").text(), "null");
  EXPECT_EQ(h.call("auth_get_subscribe_url").text(), "null");
  EXPECT_FALSE(h.secrets->item(kKeyringService, kSubscribeUrlAccount));
  EXPECT_FALSE(std::filesystem::exists(cached));
  EXPECT_TRUE(h.state.node_endpoints().empty());
  EXPECT_TRUE(logs.contains("keyring clear_all failed; in-memory cache cleared anyway"));

  auto events = h.events->events();
  ASSERT_GE(events.size(), 2u);
  // The sign-in above may have sent events of its own, so the order is read from the end: the
  // state change comes first and token-invalidated last. The size check keeps the subtraction from
  // wrapping round.
  EXPECT_EQ(events[events.size() - 2],
            (std::pair<std::string, std::string>{
                "connection-state-changed",
                R"({"state":"NotLoggedIn","currentNode":null,"currentDelayMs":null,"manualProxy":null})"}));
  EXPECT_EQ(events.back(), (std::pair<std::string, std::string>{"token-invalidated",
                                                                R"({"reason":"user_logout"})"}));
}

// Sign-out racing the account's other writers leaves no account data: not
// a token written back by a subscribe-URL change, not a subscription file
// from a download that was under way.
TEST(AuthCommands, NothingOfTheAccountOutlivesASignOutItRaced) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // The handler holds each response back until the promise is set. A shared future lets more than
  // one request wait on it, and requests after the release pass straight through.
  testing::LoopbackHttpServer server([released](const testing::HttpRequest&) {
    released.wait();
    testing::HttpResponse r;
    r.body = "mixed-port: 7890\nproxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 1}\n";
    return r;
  });
  CommandHarness h(SubscriptionFetchOptions{std::chrono::seconds(10), std::vector<std::string>{}});
  const auto url = server.base_url() + "/api/v1/client/subscribe?token=t0ken";

  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(h.call("auth_save_token", sign_in("tok", url)).ok());
    // The danger is a URL change that reads the credentials, loses the processor to sign-out, and
    // then stores the old token together with the new URL. Either order of the two commands is
    // allowed, so the reply of this one is not checked.
    std::thread changing([&] { h.call("auth_set_subscribe_url", {{"url", url + "&v=2"}}); });
    EXPECT_TRUE(h.call("auth_clear_token").ok());
    // Joined before the check, so that a late write by the URL change would still be seen.
    changing.join();
    ASSERT_EQ(h.call("auth_token_value").text(), "null") << "round " << round;
  }

  ASSERT_TRUE(h.call("auth_save_token", sign_in("tok", url)).ok());
  std::thread refreshing([&] { h.call("subscription_refresh"); });
  // Once the server has the request, the download is under way and cannot finish until the
  // release.
  ASSERT_TRUE(testing::eventually([&] { return !server.requests().empty(); }));
  // Run on its own thread so that the release below is reached even if sign-out waits for the
  // refresh to end.
  std::thread signing_out([&] { EXPECT_TRUE(h.call("auth_clear_token").ok()); });
  release.set_value();
  refreshing.join();
  signing_out.join();
  EXPECT_FALSE(std::filesystem::exists(h.home.data_dir() / "clash/subscription.yaml"));
  EXPECT_TRUE(h.state.node_endpoints().empty());
  EXPECT_EQ(h.call("auth_token_value").text(), "null");
}

// A connect begun while sign-in was still finishing keeps its state.
TEST(AuthCommands, SignInNeverOverwritesAConnectThatBeganMeanwhile) {
  CommandHarness h;
  for (int round = 0; round < 100; ++round) {
    // The round is reset directly in the state, without the sign-out command, so nothing but the
    // two racing threads moves it.
    h.state.set_credentials({});
    h.state.store_snapshot({ConnectionState::NotLoggedIn, std::nullopt, std::nullopt});
    // Spinning on the token aims at the gap between sign-in storing the credentials and sign-in
    // changing the state. A sign-in that set Disconnected without looking would overwrite
    // Connecting there.
    std::thread connecting([&] {
      while (!h.state.token()) std::this_thread::yield();
      set_connection_state(h.state, h.app, ConnectionState::Connecting);
    });
    EXPECT_TRUE(h.call("auth_save_token", sign_in("tok", "u")).ok());
    connecting.join();
    // Both orders must end here: Connecting either follows Disconnected or was set first and is
    // left alone.
    ASSERT_EQ(h.state.snapshot().state, ConnectionState::Connecting) << "round " << round;
  }
}

TEST(AuthCommands, SignOutWithTheItemsAlreadyGoneLogsNoWarning) {
  CommandHarness h;
  ScopedLogCapture logs;
  EXPECT_TRUE(h.call("auth_clear_token").ok());
  EXPECT_TRUE(logs.contains("token cleared from keychain"));
  // The level word is searched for in the whole capture, so a warning from elsewhere during
  // sign-out fails this too.
  EXPECT_FALSE(logs.contains("WARN"));
  EXPECT_EQ(h.state.snapshot().state, ConnectionState::NotLoggedIn);
}

TEST(AuthCommands, SettingTheSubscribeUrlLeavesTheStateAlone) {
  CommandHarness h;
  EXPECT_TRUE(h.call("auth_set_subscribe_url", {{"url", "https://panel.test/new"}}).ok());
  EXPECT_EQ(h.call("auth_get_subscribe_url").text(), "\"https://panel.test/new\"");
  EXPECT_EQ(h.secrets->item(kKeyringService, kSubscribeUrlAccount), "https://panel.test/new");
  // A URL alone does not count as being signed in.
  EXPECT_EQ(h.call("auth_get_token").text(), "false");
  EXPECT_TRUE(h.events->events().empty());
}

TEST(SubscriptionCommands, RefreshPassesTheDownloadErrorThrough) {
  CommandHarness h;
  h.state.set_node_endpoints({{"old", {"198.51.100.1", 1}}});
  auto answer = h.call("subscription_refresh");
  EXPECT_EQ(answer.text(), R"({"kind":"Permission","message":"subscribe URL not on file"})");
  // No URL is on file, so the refresh is refused, and a failed refresh must leave the address
  // table as it was.
  EXPECT_EQ(h.state.node_endpoints().size(), 1u);
}

}  // namespace
}  // namespace norvel
