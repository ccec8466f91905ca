#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>
#include <thread>

#include "async/runtime.hpp"
#include "async/task.hpp"
#include "boot_log/log.hpp"
#include "core/engine/sidecar.hpp"
#include "core/engine/streams.hpp"
#include "support/async_run.hpp"
#include "support/engine_standin.hpp"
#include "support/fake_hosts.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using testing::eventually;
using testing::RecordingBroadcaster;

// Keeps the order in which events were recorded, which the frame test relies on when it compares
// by index. A body that is not JSON throws and fails the test.
std::vector<nlohmann::json> payloads(const RecordingBroadcaster& broadcaster,
                                     std::string_view name) {
  std::vector<nlohmann::json> out;
  for (const auto& [event, body] : broadcaster.events()) {
    if (event == name) out.push_back(nlohmann::json::parse(body));
  }
  return out;
}

// A WebSocket peer that sends a script of text frames on its first
// connection, then closes; later connections are held open silently.
class ScriptedFeed {
 public:
  // Port 0 lets the kernel choose. The acceptor is already listening when the constructor returns,
  // so a client can connect before the thread reaches accept.
  explicit ScriptedFeed(std::vector<std::string> frames)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, frames = std::move(frames)] {
      beast::error_code ec;
      asio::ip::tcp::socket socket(io_);
      // All calls here block and never need io_ to be run. Accept is called once, so later
      // connections wait in the listen backlog without a handshake.
      acceptor_.accept(socket, ec);
      if (ec) return;
      websocket::stream<asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(ec);
      if (ec) return;
      for (const auto& frame : frames) {
        ws.text(true);
        ws.write(asio::buffer(frame), ec);
        std::this_thread::sleep_for(100ms);
      }
      // The normal close code is 1000, the number the traffic case expects in its close log.
      ws.close(websocket::close_code::normal, ec);
    });
  }
  // The thread uses io_ and acceptor_, so it has to be joined before the members are destroyed;
  // destroying a joinable std::thread would also end the program.
  ~ScriptedFeed() {
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// Both feeds through the one relay loop: good frames become events in
// order, a frame that is not JSON is only a warning carrying the raw text.
TEST(Streams, FramesBecomeEventsAndABadFrameIsOnlyAWarning) {
  struct Case {
    const char* name;
    // Wraps each stream in one signature, since log_stream takes a level that traffic_stream does
    // not.
    std::function<asio::awaitable<void>(std::shared_ptr<Broadcaster>, std::uint16_t)> stream;
    std::vector<std::string> frames;
    std::string_view event;
    // Only the keys listed here are compared, so an event may carry more, such as the log event's
    // ts. The log frames' "type" is expected back as "kind".
    std::vector<std::string> expected;
    std::string decode_warning;
    std::string close_log;  // empty: a close frame is not logged
  };
  const std::vector<Case> cases = {
      {"traffic",
       [](std::shared_ptr<Broadcaster> events, std::uint16_t port) {
         return traffic_stream(std::move(events), port, "");
       },
       {R"({"up":10,"down":20})", "not json at all", R"({"up":30,"down":40,"upTotal":9})"},
       "traffic-update",
       {R"({"up":10,"down":20})", R"({"up":30,"down":40})"},
       "norvel_desktop_shell_lib::core::traffic: traffic frame decode failed",
       "traffic ws closed by peer frame=\"code=1000 reason=\""},
      {"logs",
       [](std::shared_ptr<Broadcaster> events, std::uint16_t port) {
         return log_stream(std::move(events), port, "", "debug");
       },
       {R"({"type":"info","payload":"hello"})", "not json at all",
        R"({"type":"warning","payload":"dial failed"})"},
       "mihomo-log",
       {R"({"kind":"info","payload":"hello"})", R"({"kind":"warning","payload":"dial failed"})"},
       "norvel_desktop_shell_lib::core::logs: log frame decode failed",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedLogCapture logs;
    // Declared before the runtime, so on leaving the loop body the runtime is destroyed first and
    // the feed's thread is joined afterwards.
    ScriptedFeed feed(c.frames);
    auto broadcaster = std::make_shared<RecordingBroadcaster>();
    AsyncRuntime runtime;
    auto task = spawn_task(runtime.executor(), c.stream(broadcaster, feed.port()));
    // Events and log lines arrive on other threads in no fixed order relative to the test, so one
    // condition waits for all of them. Three frames go in and two events must come out, the bad
    // one leaving only its warning.
    ASSERT_TRUE(eventually([&] {
      return payloads(*broadcaster, c.event).size() == c.expected.size() &&
             logs.contains(c.decode_warning) && (c.close_log.empty() || logs.contains(c.close_log));
    }));
    task.abort();

    auto events = payloads(*broadcaster, c.event);
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      auto expected = nlohmann::json::parse(c.expected[i]);
      for (const auto& [key, value] : expected.items()) EXPECT_EQ(events[i][key], value) << key;
    }
    // The warning has to quote the rejected frame, so a maintainer can see what the engine sent.
    EXPECT_TRUE(logs.contains("payload=\"not json at all\""));
  }
}

TEST(Streams, WithTheEngineGoneEachRetryWarns) {
  ScopedLogCapture logs;
  std::uint16_t closed = 0;
  {
    // The server lives only for this block: it claims a free port, and once it is gone nothing
    // listens there.
    testing::LoopbackHttpServer gone(
        [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
    closed = gone.port();
  }
  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  AsyncRuntime runtime;
  auto traffic = spawn_task(runtime.executor(), traffic_stream(broadcaster, closed, "s", {100ms}));
  auto log = spawn_task(runtime.executor(), log_stream(broadcaster, closed, "s", "info", {100ms}));
  auto count = [&](std::string_view text) {
    std::size_t n = 0;
    for (const auto& line : logs.lines()) n += line.find(text) != std::string::npos;
    return n;
  };
  // Three warnings from each stream show that a failed connection is neither fatal nor reported
  // just once.
  EXPECT_TRUE(eventually([&] { return count("traffic ws connect / read failed") >= 3; }));
  EXPECT_TRUE(eventually([&] { return count("logs ws connect / read failed") >= 3; }));
  traffic.abort();
  log.abort();
  EXPECT_TRUE(broadcaster->events().empty());
}

// Returns the number of body bytes received, or 0 if the transfer failed or took over 10 s, so a
// partial download never passes for a full one.
std::size_t download_through_proxy(std::uint16_t proxy_port, const std::string& url) {
  std::string body;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROXY, ("http://127.0.0.1:" + std::to_string(proxy_port)).c_str());
  // Forces a CONNECT tunnel; without it curl would send a plain http URL to the proxy as an
  // ordinary request.
  curl_easy_setopt(curl, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  // The plus sign turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs.
  curl_easy_setopt(
      curl, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* out) {
        *static_cast<std::size_t*>(out) += size * n;
        // Curl treats any other return value as a write error and stops the transfer.
        return size * n;
      });
  std::size_t received = 0;
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  CURLcode code = curl_easy_perform(curl);
  curl_easy_cleanup(curl);
  return code == CURLE_OK ? received : 0;
}

// End to end with the real stand-in: bytes moved through the mixed port show
// up in the traffic feed, and the connection is reported in the log feed.
TEST(Streams, ADownloadThroughTheEngineShowsUpAsTrafficAndLogs) {
  testing::IsolatedHome home;
  AsyncRuntime runtime;
  SidecarLaunch launch;
  launch.program = testing::engine_standin();
  launch.readiness_limit = testing::kStandinReadiness;
  launch.work_dir = home.data_dir() / "clash";
  launch.subscription = testing::tiny_subscription();
  // Blocks the test thread on the future while the runtime's own threads run the coroutine.
  auto started = asio::co_spawn(runtime.executor(), start_sidecar(launch), asio::use_future).get();
  ASSERT_TRUE(started) << started.error().debug();
  auto engine = *started;

  auto broadcaster = std::make_shared<RecordingBroadcaster>();
  auto traffic = spawn_task(runtime.executor(),
                            traffic_stream(broadcaster, engine->ctl_port(), engine->secret()));
  auto log = spawn_task(runtime.executor(),
                        log_stream(broadcaster, engine->ctl_port(), engine->secret(), "info"));
  // The feed sends a frame a second once connected; bytes moved before that
  // would not be counted.
  ASSERT_TRUE(eventually([&] { return !payloads(*broadcaster, "traffic-update").empty(); }));

  // Declared before the origin server, whose handler reads it by reference.
  const std::string blob(300000, 'x');
  testing::LoopbackHttpServer origin([&](const testing::HttpRequest&) {
    testing::HttpResponse r;
    r.body = blob;
    return r;
  });
  ASSERT_EQ(download_through_proxy(engine->mixed_port(), origin.base_url() + "/blob"), blob.size());

  // Adds up the frames because a download may straddle several of them: 100000 in one second and
  // 200000 in the next make 300000. The check is "at least", since the engine may count more than
  // the body.
  auto downloaded = [&] {
    std::uint64_t sum = 0;
    for (const auto& frame : payloads(*broadcaster, "traffic-update"))
      sum += frame["down"].get<std::uint64_t>();
    return sum;
  };
  EXPECT_TRUE(eventually([&] { return downloaded() >= blob.size(); })) << downloaded();
  // Every relayed connection is logged; should the log feed have connected
  // after the download, the next one shows up.
  EXPECT_TRUE(eventually([&] {
    // Each poll that finds no log event makes another connection, so the log feed gets something
    // new to report once it is connected.
    if (!payloads(*broadcaster, "mihomo-log").empty()) return true;
    download_through_proxy(engine->mixed_port(), origin.base_url() + "/again");
    return false;
  }));
  auto first_log = payloads(*broadcaster, "mihomo-log").front();
  EXPECT_TRUE(first_log["kind"].is_string());
  EXPECT_TRUE(first_log["payload"].is_string());
  // A clock in milliseconds since 1970 is past this value, while one in seconds, at about 1.7
  // billion, would fail.
  EXPECT_GT(first_log["ts"].get<std::uint64_t>(), 1700000000000u);

  // The feeds end before the engine does; otherwise they would see it vanish and start
  // reconnecting.
  traffic.abort();
  log.abort();
  asio::co_spawn(runtime.executor(), stop_sidecar(engine), asio::use_future).get();
}

}  // namespace
}  // namespace norvel
