/*
 * Keeps a websocket open to the engine's local controller and turns the JSON frames it sends into
 * application events. Both public tasks loop without end: read_feed runs one connection until it
 * stops and says how it stopped, then the task pauses and connects again. Frames go straight from
 * the read loop to the task's handler, which logs and drops one it cannot decode without ending
 * the connection.
 */
#include "core/streams.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "boot_log/log.hpp"
#include "core/api.hpp"
#include "ipc/events.hpp"

namespace norvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Hands an operation's error back as a value instead of throwing it, so read_feed can turn it into
// a StreamRun.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// PeerClosed means the websocket close handshake took place, Ended that the connection stopped
// without one, and Failed covers connect, handshake and other read errors. The callers reconnect
// after all three; the difference only decides what is logged.
enum class StreamEnd { PeerClosed, Ended, Failed };

struct StreamRun {
  StreamEnd end;
  std::string detail;  // the error, or the close frame's description
};

// One connection: handshake, then hand every text message to `on_text`
// until the connection ends.
asio::awaitable<StreamRun> read_feed(std::uint16_t port, const std::string& secret,
                                     const std::string& target,
                                     const std::function<void(const std::string&)>& on_text) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // One deadline for the connect and the handshake together: 5 seconds in total, not 5 for each.
  beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(5));
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, tuple_awaitable);
      ec) {
    co_return StreamRun{StreamEnd::Failed, ec.message()};
  }
  // Must be set before the handshake, because it edits the upgrade request. The secret is held by
  // reference, so the caller's string has to live until read_feed is done.
  ws.set_option(websocket::stream_base::decorator([&secret](websocket::request_type& request) {
    if (!secret.empty()) request.set(beast::http::field::authorization, "Bearer " + secret);
  }));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto [ec] = co_await ws.async_handshake(host, target, tuple_awaitable); ec) {
    co_return StreamRun{StreamEnd::Failed, ec.message()};
  }
  // The engine never pings; a feed may stay silent for long (logs), so no read deadline.
  beast::get_lowest_layer(ws).expires_never();

  while (true) {
    // A new buffer for each message: async_read appends, so a reused buffer that was not consumed
    // would glue messages together.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      co_return StreamRun{StreamEnd::PeerClosed,
                          "code=" + std::to_string(reason.code) +
                              " reason=" + std::string(reason.reason.data(), reason.reason.size())};
    }
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      co_return StreamRun{StreamEnd::Ended, {}};
    }
    if (ec) co_return StreamRun{StreamEnd::Failed, ec.message()};
    // Binary messages are read and dropped.
    if (ws.got_text()) on_text(beast::buffers_to_string(buffer.data()));
  }
}

// A cancelled wait throws here, which takes the callers out of their endless loops. Errors inside
// read_feed come back as values and only lead to another round.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Wall-clock time for stamping log events; the handler takes only the type and the payload from
// the engine's frame.
std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

}  // namespace

asio::awaitable<void> traffic_stream(const AppHandle& app, std::uint16_t ctl_port,
                                     std::string secret, StreamOptions options) {
  static const Logger kLog{"core::traffic"};
  auto on_text = [&app](const std::string& text) {
    // Bad JSON, a missing key and a value of the wrong type all throw, so one catch covers them
    // and the next frame is still read.
    try {
      auto frame = nlohmann::json::parse(text);
      emit_event(app, event::kTrafficUpdate,
                 payload::traffic(frame.at("up").get<std::uint64_t>(),
                                  frame.at("down").get<std::uint64_t>()));
    } catch (const std::exception& e) {
      kLog.warn("traffic frame decode failed", {{"e", e.what()}, {"payload", text}});
    }
  };
  const std::string target = "/traffic";
  // Built once and kept for the life of the task, since read_feed refers to it across its
  // suspensions.
  const std::function<void(const std::string&)> handler = on_text;
  while (true) {
    auto run = co_await read_feed(ctl_port, secret, target, handler);
    switch (run.end) {
      case StreamEnd::PeerClosed:
        kLog.debug("traffic ws closed by peer", {{"frame", run.detail}});
        break;
      case StreamEnd::Ended:
        kLog.debug("traffic ws stream ended cleanly; reconnecting");
        break;
      case StreamEnd::Failed:
        kLog.warn("traffic ws connect / read failed", {{"e", run.detail}});
        break;
    }
    // Runs after every outcome, so an engine that refuses connections is tried about twice a
    // second at the default 500 ms, not in a tight loop.
    co_await pause(options.reconnect_pause);
  }
}

asio::awaitable<void> log_stream(const AppHandle& app, std::uint16_t ctl_port, std::string secret,
                                 std::string level, StreamOptions options) {
  static const Logger kLog{"core::logs"};
  auto on_text = [&app](const std::string& text) {
    try {
      auto frame = nlohmann::json::parse(text);
      emit_event(app, event::kMihomoLog,
                 payload::mihomo_log(frame.at("type").get<std::string>(),
                                     frame.at("payload").get<std::string>(), now_ms()));
    } catch (const std::exception& e) {
      kLog.warn("log frame decode failed", {{"e", e.what()}, {"payload", text}});
    }
  };
  // Encoded because the level becomes part of the request target, where a space or "&" would break
  // the query.
  const std::string target = "/logs?level=" + percent_encode_segment(level);
  const std::function<void(const std::string&)> handler = on_text;
  while (true) {
    auto run = co_await read_feed(ctl_port, secret, target, handler);
    switch (run.end) {
      // Not logged, unlike in traffic_stream; the loop still pauses and reconnects.
      case StreamEnd::PeerClosed:
        break;
      case StreamEnd::Ended:
        kLog.debug("logs ws stream ended cleanly; reconnecting");
        break;
      case StreamEnd::Failed:
        kLog.warn("logs ws connect / read failed", {{"e", run.detail}});
        break;
    }
    co_await pause(options.reconnect_pause);
  }
}

}  // namespace norvel
