/*
 * Runs the network probe, the reconnect decision and the watch loop on a real AsyncRuntime. The
 * probe test uses loopback servers, while the others pass in their own connection start, and the
 * watch tests also a probe, so that results can be scripted and starts recorded. Short coroutines
 * are awaited through a future; the watch loop is spawned as a task, polled by a pass counter and
 * then aborted. The callables run on the runtime while the test thread polls, so the scripted test
 * guards its shared data with mutexes.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/network_watch.hpp"
#include "support/fake_hosts.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(ProbeOnline, FirstReachableTargetWins) {
  testing::LoopbackHttpServer up(
      [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  std::string closed;
  {
    // This server only supplies a port number. It is destroyed at the end of the block, before the
    // probes run, so that the port no longer answers.
    testing::LoopbackHttpServer gone(
        [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
    closed = "127.0.0.1:" + std::to_string(gone.port());
  }
  const std::string open = "127.0.0.1:" + std::to_string(up.port());
  AsyncRuntime runtime;
  auto probe = [&](std::vector<std::string> targets) {
    return asio::co_spawn(runtime.executor(), probe_online(std::move(targets), 1s),
                          asio::use_future)
        .get();
  };
  EXPECT_TRUE(probe({open}));
  EXPECT_TRUE(probe({closed, open}));
  EXPECT_FALSE(probe({closed}));
  EXPECT_FALSE(probe({closed, "not-a-target"}));
}

TEST(AutoReconnect, OnlyWhenAllowedAndTheUserHadNotDisconnected) {
  struct Case {
    ReconnectReason reason;
    bool on_network_change;
    bool on_wake;
    ConnectionState state;
    bool starts;
  };
  // Each reason obeys its own switch: NetworkUp with only on_wake set must not start, nor
  // WakeFromSleep with only on_network_change set. Where the switch is on, the state decides, and
  // Disconnected, NotLoggedIn and Connecting hold the reconnect back.
  const std::vector<Case> cases = {
      {ReconnectReason::NetworkUp, true, false, ConnectionState::ConnectFailed, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::CoreCrashed, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Connected, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Disconnecting, true},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Disconnected, false},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::NotLoggedIn, false},
      {ReconnectReason::NetworkUp, true, true, ConnectionState::Connecting, false},
      {ReconnectReason::NetworkUp, false, true, ConnectionState::ConnectFailed, false},
      {ReconnectReason::WakeFromSleep, true, false, ConnectionState::CoreCrashed, false},
      {ReconnectReason::WakeFromSleep, false, true, ConnectionState::CoreCrashed, true},
  };
  AsyncRuntime runtime;
  for (const auto& c : cases) {
    AppState state;
    state.update_settings(
        [&](AppSettings& s) {
          s.auto_reconnect_on_network_change = c.on_network_change;
          s.auto_reconnect_on_wake = c.on_wake;
        },
        [](const AppSettings&) {});
    state.store_snapshot({c.state, {}, {}});
    int starts = 0;
    StartConnection start = [&starts]() -> asio::awaitable<Status> {
      ++starts;
      // Failing here makes the returned status tell the outcomes apart: an error when start ran, a
      // value when the reconnect was skipped.
      co_return fail(AppError::network("offline"));
    };
    auto result =
        asio::co_spawn(runtime.executor(), auto_reconnect(state, start, c.reason), asio::use_future)
            .get();
    EXPECT_EQ(starts, c.starts ? 1 : 0) << state_name(c.state);
    EXPECT_EQ(result.has_value(), !c.starts) << "a failed start is returned";
  }
}

// A scripted network and clock: each pass takes the next probe result and
// the next pause length.
struct Script {
  std::mutex mutex;
  std::deque<bool> online;
  std::deque<std::chrono::milliseconds> pauses;
  Clock::time_point now = Clock::time_point{} + 1h;
  // False when the next clock read is the one before a pause, true when it is the one after. Each
  // read flips it, so an extra read would shift the script.
  bool reading_end = false;
  int passes = 0;
};

TEST(NetworkWatch, AnnouncesChangesAndReconnectsAfterNetworkUpAndWake) {
  ScopedLogCapture logs;
  auto script = std::make_shared<Script>();
  // pass: 1 online, 2 online, 3 offline, 4 online, 5 online after exactly 60 s,
  //       6 online after a 61 s sleep, 7 offline after a sleep
  script->online = {true, true, false, true, true, true, false};
  // The pause comes before the probe, so the n-th pause belongs to the n-th result: 61 s goes with
  // the sixth, online, and 90 s with the seventh, offline.
  script->pauses = {30s, 30s, 30s, 30s, 60s, 61s, 90s};

  AppState state;
  state.store_snapshot({ConnectionState::ConnectFailed, {}, {}});
  auto broadcaster = std::make_shared<testing::RecordingBroadcaster>();
  AppHandle app(broadcaster, nullptr);
  std::vector<std::string> reasons;
  std::mutex reasons_mutex;

  NetworkWatchOptions options;
  options.period = 5ms;
  // The clock is read twice a pass: before and after the pause.
  options.clock = [script] {
    std::lock_guard lock(script->mutex);
    if (script->reading_end && !script->pauses.empty()) {
      script->now += script->pauses.front();
      script->pauses.pop_front();
    }
    script->reading_end = !script->reading_end;
    return script->now;
  };
  options.probe = [script]() -> asio::awaitable<bool> {
    std::lock_guard lock(script->mutex);
    ++script->passes;
    if (script->online.empty()) co_return false;
    bool next = script->online.front();
    script->online.pop_front();
    co_return next;
  };
  StartConnection start = [&]() -> asio::awaitable<Status> {
    std::lock_guard lock(reasons_mutex);
    // Keeps the newest log line at the moment of the call, so the reason has to be logged right
    // before start runs.
    reasons.push_back(logs.lines().back());
    co_return Status{};
  };

  AsyncRuntime runtime;
  auto task = spawn_task(runtime.executor(), network_watch(state, app, start, options));
  for (int i = 0; i < 500; ++i) {
    {
      std::lock_guard lock(script->mutex);
      // The eighth probe begins only once the seventh pass is dealt with, so every scripted result
      // has been handled. Its own answer is offline again, which adds no event.
      if (script->passes >= 8) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  task.abort();

  std::vector<std::string> changes;
  for (const auto& [event, body] : broadcaster->events()) {
    if (event == "network-changed") changes.push_back(body);
  }
  // Only moves are announced: pass 1 gives the first reading, and 3, 4 and 7 differ from the one
  // before, while 2, 5 and 6 repeat online.
  EXPECT_EQ(changes,
            (std::vector<std::string>{
                R"({"online":true,"kind":"other"})", R"({"online":false,"kind":"offline"})",
                R"({"online":true,"kind":"other"})", R"({"online":false,"kind":"offline"})"}));
  std::lock_guard lock(reasons_mutex);
  ASSERT_EQ(reasons.size(), 3u) << "network up twice, one real wake";
  EXPECT_NE(reasons[0].find("reason=NetworkUp"), std::string::npos);
  EXPECT_NE(reasons[1].find("reason=NetworkUp"), std::string::npos);
  EXPECT_NE(reasons[2].find("reason=WakeFromSleep"), std::string::npos);
  EXPECT_TRUE(logs.contains("wake-from-sleep detected elapsed_ms=61000"));
  EXPECT_FALSE(logs.contains("elapsed_ms=60000")) << "exactly 60 s is not a wake";
  EXPECT_FALSE(logs.contains("elapsed_ms=90000")) << "a wake while offline is not announced";
  EXPECT_TRUE(logs.contains("network went offline; not reconnecting"));
}

TEST(NetworkWatch, ADisconnectedUserIsNeverReconnected) {
  ScopedLogCapture logs;
  AppState state;
  state.store_snapshot({ConnectionState::Disconnected, {}, {}});
  AppHandle app;
  int starts = 0;
  NetworkWatchOptions options;
  options.period = 2ms;
  int pass = 0;
  // Odd passes are offline and even ones online, so each even pass is a new chance to reconnect.
  options.probe = [&pass]() -> asio::awaitable<bool> { co_return ++pass % 2 == 0; };
  StartConnection start = [&starts]() -> asio::awaitable<Status> {
    ++starts;
    co_return Status{};
  };
  AsyncRuntime runtime;
  auto task = spawn_task(runtime.executor(), network_watch(state, app, start, options));
  for (int i = 0; i < 500 && pass < 10; ++i) std::this_thread::sleep_for(2ms);
  task.abort();
  EXPECT_EQ(starts, 0);
  // Zero starts could also mean that no reconnect was ever considered. This line proves one was,
  // and that the state rather than the settings stopped it.
  EXPECT_TRUE(
      logs.contains("auto-reconnect skipped reason=NetworkUp allowed=true was_connected=false"));
}

}  // namespace
}  // namespace norvel
