/*
 * Tests the shared application state and the values around it: connection snapshots, state names,
 * errors, window flags and settings. State changes go through set_connection_state, which updates
 * the snapshot, broadcasts an event and then has the tray rebuilt, with a RecordingBroadcaster
 * standing at the far end. Serialized forms are compared as exact text, because field names, field
 * order and nulls are part of what is checked.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc/app_handle.hpp"
#include "state/app_error.hpp"
#include "state/app_state.hpp"
#include "support/fake_hosts.hpp"

namespace norvel {
namespace {

using testing::RecordingBroadcaster;

TEST(AppState, FreshProcessIsNotLoggedInWithNulls) {
  AppState state;
  // Absent values must appear as explicit nulls; a missing key would fail the comparison too.
  EXPECT_EQ(snapshot_json(state.snapshot()).dump(),
            R"({"state":"NotLoggedIn","currentNode":null,"currentDelayMs":null,"manualProxy":null})");
  EXPECT_FALSE(state.token());
  EXPECT_TRUE(state.helper_missing());
  EXPECT_TRUE(state.node_endpoints().empty());
}

TEST(AppState, SetConnectionStateReplacesAllFieldsThenEmitsThenRebuildsTray) {
  AppState state;
  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  AppHandle app(broadcaster, nullptr);
  std::vector<std::size_t> events_seen_by_tray;
  // Notes how many events had gone out at each rebuild. A rebuild that ran before its event would
  // record 0 and 1 instead of 1 and 2.
  app.set_tray_rebuild_hook([&] { events_seen_by_tray.push_back(broadcaster->events().size()); });

  set_connection_state(state, app, ConnectionState::Connected, "香港 01", 42);
  // The node and delay are left out here, and that must clear them: "香港 01" and 42 may not survive
  // from the call before.
  set_connection_state(state, app, ConnectionState::Disconnected);

  EXPECT_EQ(state.snapshot(), (ConnectionSnapshot{ConnectionState::Disconnected, {}, {}}));
  auto events = broadcaster->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "connection-state-changed");
  EXPECT_EQ(events[0].second,
            R"({"state":"Connected","currentNode":"香港 01","currentDelayMs":42,"manualProxy":null})");
  EXPECT_EQ(events[1].second,
            R"({"state":"Disconnected","currentNode":null,"currentDelayMs":null,"manualProxy":null})");
  // The tray is rebuilt after each event has gone out.
  EXPECT_EQ(events_seen_by_tray, (std::vector<std::size_t>{1, 2}));
}

TEST(ConnectionState, NamesAndCodes) {
  const std::vector<std::pair<ConnectionState, std::string>> cases = {
      {ConnectionState::NotLoggedIn, "NotLoggedIn"},
      {ConnectionState::Disconnected, "Disconnected"},
      {ConnectionState::Connecting, "Connecting"},
      {ConnectionState::Connected, "Connected"},
      {ConnectionState::Disconnecting, "Disconnecting"},
      {ConnectionState::ConnectFailed, "ConnectFailed"},
      {ConnectionState::CoreCrashed, "CoreCrashed"}};
  // The position in the list is the expected numeric code, so Connected must be 3. Reordering the
  // enum or the list breaks this check.
  for (std::size_t code = 0; code < cases.size(); ++code) {
    const auto& [state, name] = cases[code];
    EXPECT_EQ(static_cast<std::size_t>(state), code);
    EXPECT_EQ(state_name(state), name);
    EXPECT_EQ(state_from_name(name), state);
  }
  // Names are matched with their case, and an unknown name gives an empty result.
  EXPECT_FALSE(state_from_name("connected"));
}

TEST(AppError, DisplayDebugAndEnvelope) {
  // One error with its three texts: `display` as a plain sentence, `debug` in constructor form,
  // and `envelope` as JSON.
  struct Case {
    AppError error;
    const char* display;
    const char* debug;
    const char* envelope;
  };
  // The two kinds made without a message show their bare name in `debug` but still carry a fixed
  // message in the envelope. The last case holds quotes and a newline: `display` passes them
  // through raw, while `debug` and the envelope escape them.
  const std::vector<Case> cases = {
      {AppError::network("timed out"), "network error: timed out", R"(Network("timed out"))",
       R"({"kind":"Network","message":"timed out"})"},
      {AppError::core_not_running(), "mihomo not running", "CoreNotRunning",
       R"({"kind":"CoreNotRunning","message":"mihomo not running"})"},
      {AppError::permission("not logged in"), "permission denied: not logged in",
       R"(Permission("not logged in"))", R"({"kind":"Permission","message":"not logged in"})"},
      {AppError::helper_missing(), "helper not installed", "HelperMissing",
       R"({"kind":"HelperMissing","message":"helper not installed"})"},
      {AppError::io("No such file"), "io error: No such file", R"(Io("No such file"))",
       R"({"kind":"Io","message":"No such file"})"},
      {AppError::internal("say \"hi\"\n"), "internal: say \"hi\"\n", R"(Internal("say \"hi\"\n"))",
       R"({"kind":"Internal","message":"say \"hi\"\n"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.envelope().dump(), c.envelope);
  }
}

TEST(WindowFlags, ExactlyOneActorClaimsTheRendererTimeout) {
  AppState state;
  std::atomic<int> winners{0};
  std::vector<std::jthread> racers;
  // Eight threads race for one flag; the claim must test and set in a single step, or two of them
  // could win.
  for (int i = 0; i < 8; ++i) {
    racers.emplace_back([&] {
      if (state.window_flags().claim_renderer_timeout()) ++winners;
    });
  }
  // Destroying a jthread joins it, so all claims are over before the winners are counted.
  racers.clear();
  EXPECT_EQ(winners.load(), 1);
}

// Memory never holds a record the file does not: a failed save changes nothing.
TEST(AppState, SettingsWriterKeepsTheOldRecordWhenPersistFails) {
  AppState state;
  // The first callback edits the record and the second persists it. The persist step is handed the
  // edited record, Tun, before memory changes, so its failure leaves the old SystemProxy readable.
  Status saved = state.update_settings([](AppSettings& s) { s.mode = ProxyMode::Tun; },
                                       [](const AppSettings& next) -> Status {
                                         EXPECT_EQ(next.mode, ProxyMode::Tun);
                                         return fail(AppError::io("disk full"));
                                       });
  EXPECT_FALSE(saved);
  EXPECT_EQ(state.settings().mode, ProxyMode::SystemProxy);
}

}  // namespace
}  // namespace norvel
