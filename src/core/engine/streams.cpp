/*
 * Forwards two websocket feeds from the engine's local controller to the program's event
 * broadcaster. Each public function fills a Feed with a path, a decoder and log texts, then hands
 * it to the shared relay loop. That loop opens one connection at a time through read_feed, decodes
 * each text message into a named event and emits it. When a connection ends, for whatever reason,
 * the loop logs how, pauses and connects again, so it has no return path of its own.
 */
#include "core/engine/streams.hpp"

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
#include "core/engine/api.hpp"
#include "ipc/events.hpp"

namespace norvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {

// Makes awaited operations return their error code in a tuple instead of throwing, so a refused
// connection or a closed socket becomes a StreamRun value.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

// The name is a view, so it must refer to text that outlives the event.
struct FeedEvent {
  std::string_view name;
  payload::Json body;
};
using Decoded = Expected<FeedEvent, std::string>;

// What tells the two feeds apart: where they are, how a text frame becomes
// an event, and the words they log with.
struct Feed {
  Logger log;
  std::string target;
  // A plain function pointer: decoders keep no state between frames and report bad input as an
  // error text.
  Decoded (*decode)(const std::string& text);
  std::string_view decode_failed;
  std::string_view closed_by_peer;  // empty: a close frame ends the connection quietly
  std::string_view ended;
  std::string_view failed;
};

std::uint64_t now_ms() {
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
}

// A missing key, a wrong type or broken JSON throws inside the try and becomes an error text, so
// one bad frame costs one event and not the connection.
Decoded decode_traffic(const std::string& text) {
  try {
    auto frame = nlohmann::json::parse(text);
    return FeedEvent{event::kTrafficUpdate,
                     payload::traffic(frame.at("up").get<std::uint64_t>(),
                                      frame.at("down").get<std::uint64_t>())};
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Decoded decode_log(const std::string& text) {
  try {
    auto frame = nlohmann::json::parse(text);
    // The event carries the wall-clock time of decoding, since no time is read from the frame.
    return FeedEvent{event::kMihomoLog,
                     payload::mihomo_log(frame.at("type").get<std::string>(),
                                         frame.at("payload").get<std::string>(), now_ms())};
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

enum class StreamEnd { PeerClosed, Ended, Failed };

struct StreamRun {
  StreamEnd end;
  std::string detail;  // the error, or the close frame's description
};

// One connection: handshake, then hand every text message to `on_text`
// until the connection ends.
asio::awaitable<StreamRun> read_feed(std::uint16_t port, std::string secret, std::string target,
                                     std::chrono::milliseconds connect_limit,
                                     std::function<void(std::string)> on_text) {
  websocket::stream<beast::tcp_stream> ws(co_await asio::this_coro::executor);
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  // One deadline covers both the TCP connect and the websocket handshake, because it is not
  // renewed between them. It has to be lifted afterwards, or it would cut off a working feed.
  beast::get_lowest_layer(ws).expires_after(connect_limit);
  if (auto [ec] = co_await beast::get_lowest_layer(ws).async_connect(endpoint, tuple_awaitable);
      ec) {
    co_return StreamRun{StreamEnd::Failed, ec.message()};
  }
  // Must be set before the handshake, whose HTTP request it edits. The secret is captured by copy,
  // and an empty one sends no Authorization header.
  ws.set_option(websocket::stream_base::decorator([secret](websocket::request_type& request) {
    if (!secret.empty()) request.set(beast::http::field::authorization, "Bearer " + secret);
  }));
  const std::string host = "127.0.0.1:" + std::to_string(port);
  if (auto [ec] = co_await ws.async_handshake(host, target, tuple_awaitable); ec) {
    co_return StreamRun{StreamEnd::Failed, ec.message()};
  }
  // The engine never pings; a feed may stay silent for long (logs), so no read deadline.
  beast::get_lowest_layer(ws).expires_never();

  while (true) {
    // A fresh buffer for each message: async_read appends, so a reused one would still hold the
    // previous text unless it was consumed.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
    // The peer's close frame was received. Code 1000 with reason bye, for example, gives the
    // detail "code=1000 reason=bye".
    if (ec == websocket::error::closed) {
      const auto& reason = ws.reason();
      co_return StreamRun{StreamEnd::PeerClosed,
                          "code=" + std::to_string(reason.code) +
                              " reason=" + std::string(reason.reason.data(), reason.reason.size())};
    }
    // The connection ended without a close frame. This is kept apart from Failed so that relay
    // logs it at debug level, not as a warning.
    if (ec == asio::error::eof || ec == beast::http::error::end_of_stream) {
      co_return StreamRun{StreamEnd::Ended, {}};
    }
    if (ec) co_return StreamRun{StreamEnd::Failed, ec.message()};
    // Binary messages are read and dropped. The callback runs inside this loop, so the next read
    // waits until it returns.
    if (ws.got_text()) on_text(beast::buffers_to_string(buffer.data()));
  }
}

asio::awaitable<void> pause(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// The relay loop both feeds share: connect, forward, pause, connect again,
// for as long as the task is not aborted.
asio::awaitable<void> relay(Feed feed, std::shared_ptr<Broadcaster> events, std::uint16_t port,
                            std::string secret, StreamOptions options) {
  const AppHandle app(std::move(events), nullptr);
  // Captures app and feed by reference. Both live in this coroutine's frame, which also holds the
  // callback and awaits each read_feed, so the references stay valid throughout.
  const std::function<void(std::string)> on_text = [&app, &feed](std::string text) {
    auto decoded = feed.decode(text);
    if (decoded) {
      emit_event(app, decoded->name, decoded->body);
    } else {
      feed.log.warn(feed.decode_failed, {{"e", decoded.error()}, {"payload", text}});
    }
  };
  while (true) {
    // The secret and target are passed as copies because the next round needs them again.
    auto run = co_await read_feed(port, secret, feed.target, options.connect_limit, on_text);
    switch (run.end) {
      case StreamEnd::PeerClosed:
        if (!feed.closed_by_peer.empty())
          feed.log.debug(feed.closed_by_peer, {{"frame", run.detail}});
        break;
      case StreamEnd::Ended:
        feed.log.debug(feed.ended);
        break;
      case StreamEnd::Failed:
        feed.log.warn(feed.failed, {{"e", run.detail}});
        break;
    }
    // Runs after every outcome, including an immediate refusal, so an engine that is not listening
    // does not turn this into a busy loop.
    co_await pause(options.reconnect_pause);
  }
}

}  // namespace

asio::awaitable<void> traffic_stream(std::shared_ptr<Broadcaster> events, std::uint16_t ctl_port,
                                     std::string secret, StreamOptions options) {
  Feed feed{Logger{"core::traffic"},
            "/traffic",
            decode_traffic,
            "traffic frame decode failed",
            "traffic ws closed by peer",
            "traffic ws stream ended cleanly; reconnecting",
            "traffic ws connect / read failed"};
  co_await relay(std::move(feed), std::move(events), ctl_port, std::move(secret), options);
}

asio::awaitable<void> log_stream(std::shared_ptr<Broadcaster> events, std::uint16_t ctl_port,
                                 std::string secret, std::string level, StreamOptions options) {
  // The level goes through percent encoding because it becomes part of the query. The empty fourth
  // text makes relay skip the log line for a close frame.
  Feed feed{Logger{"core::logs"},
            "/logs?level=" + percent_encode_segment(level),
            decode_log,
            "log frame decode failed",
            {},
            "logs ws stream ended cleanly; reconnecting",
            "logs ws connect / read failed"};
  co_await relay(std::move(feed), std::move(events), ctl_port, std::move(secret), options);
}

}  // namespace norvel
