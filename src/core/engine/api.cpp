#include "core/engine/api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "boot_log/log.hpp"
#include "core/http/http_status.hpp"

namespace norvel {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Json = nlohmann::json;

// Keeps a status that arrived even when the body was cut off, so a PUT can still succeed on it. A
// caller that decodes must check body_error first, because body is then left empty.
struct MihomoApi::Reply {
  unsigned status = 0;
  std::string body;
  std::optional<std::string> body_error;  // the headers came, the body did not
};

namespace {

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// /proxies grows with the subscription; leave room well past the largest.
constexpr std::uint64_t kBodyLimit = 256ull * 1024 * 1024;

bool is_success(unsigned status) {
  return status >= 200 && status <= 299;
}

// T cannot be deduced from the argument, so each caller names the type it failed to decode.
template <class T>
Expected<T, std::string> json_error(const std::exception& e) {
  return unexpected(std::string(e.what()));
}

// A missing key and a null both give nothing. A value of another type, such as a number, makes
// get() throw, which the decoders' catch blocks turn into an error.
std::optional<std::string> optional_string(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> optional_bool(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  return it->get<bool>();
}

// "name" and "type" are required: at() throws without them, and one such entry fails the whole
// decode_proxies() call. A missing "all" becomes an empty list, while a missing "history" stays
// unset, distinct from a history with no records.
ProxyEntry decode_entry(const Json& value) {
  ProxyEntry entry;
  entry.name = value.at("name").get<std::string>();
  entry.type = value.at("type").get<std::string>();
  entry.now = optional_string(value, "now");
  if (auto all = value.find("all"); all != value.end() && !all->is_null()) {
    entry.all = all->get<std::vector<std::string>>();
  }
  if (auto history = value.find("history"); history != value.end() && !history->is_null()) {
    std::vector<DelayHistory> records;
    for (const auto& record : *history) {
      records.push_back(
          {record.at("time").get<std::string>(), record.at("delay").get<std::uint32_t>()});
    }
    entry.history = std::move(records);
  }
  return entry;
}

// Plain range tests instead of isalnum(), so the locale plays no part and bytes from 0x80 up are
// refused.
bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string percent_encode_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Worst case: every byte turns into three characters.
  out.reserve(text.size() * 3);
  // The bytes must be unsigned here: 0xE4 as a negative char would give a negative index into kHex
  // after the shift.
  for (unsigned char c : text) {
    if (unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      // A '/' (0x2F) becomes "%2F", so a name that contains one stays a single path segment; '%'
      // itself becomes "%25".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

// JSON exceptions end here: malformed text, a missing "version" or a wrongly typed field all
// return the exception's text as the error.
Expected<VersionResponse, std::string> decode_version(std::string_view body) {
  try {
    auto value = Json::parse(body);
    VersionResponse out;
    out.version = value.at("version").get<std::string>();
    out.meta = optional_bool(value, "meta");
    out.premium = optional_bool(value, "premium");
    return out;
  } catch (const std::exception& e) {
    return json_error<VersionResponse>(e);
  }
}

Expected<ProxiesResponse, std::string> decode_proxies(std::string_view body) {
  try {
    auto value = Json::parse(body);
    ProxiesResponse out;
    for (const auto& [name, entry] : value.at("proxies").items()) {
      // The map key is the key of the JSON object, not the entry's own "name" field.
      out.proxies.emplace(name, decode_entry(entry));
    }
    return out;
  } catch (const std::exception& e) {
    return json_error<ProxiesResponse>(e);
  }
}

// An unknown node, a node without history and a history of zeros all give nothing. Delays of 120,
// 85, 0 give 85, since the walk starts at the newest record and skips the failed test.
std::optional<std::uint32_t> last_delay(const ProxiesResponse& proxies, std::string_view node) {
  auto it = proxies.proxies.find(std::string(node));
  if (it == proxies.proxies.end() || !it->second.history) return std::nullopt;
  const auto& history = *it->second.history;
  for (auto record = history.rbegin(); record != history.rend(); ++record) {
    if (record->delay != 0) return record->delay;
  }
  return std::nullopt;
}

// Makes one request and reads one response. An error up to the end of the headers is returned as
// the error text; after that a Reply is returned whatever happens to the body. The target goes out
// as given, so callers must percent-encode its parts beforehand.
asio::awaitable<Expected<MihomoApi::Reply, std::string>> MihomoApi::send(
    Method method, std::string target, std::optional<std::string> json_body,
    std::chrono::milliseconds limit) const {
  beast::tcp_stream stream(co_await asio::this_coro::executor);
  stream.expires_after(limit);  // one deadline for the whole exchange
  asio::ip::tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port_);
  if (auto [ec] = co_await stream.async_connect(endpoint, tuple_awaitable); ec) {
    co_return unexpected(ec.message());
  }

  http::request<http::string_body> request(
      method == Method::Put ? http::verb::put : http::verb::get, target, 11);
  request.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
  // The connection serves a single request, so the server is told not to keep it open.
  request.set(http::field::connection, "close");
  if (!secret_.empty()) request.set(http::field::authorization, "Bearer " + secret_);
  if (json_body) {
    request.set(http::field::content_type, "application/json");
    request.body() = std::move(*json_body);
  }
  // Must follow the body assignment, because it derives the Content-Length header from the body's
  // size.
  request.prepare_payload();
  if (auto [ec, n] = co_await http::async_write(stream, request, tuple_awaitable); ec) {
    co_return unexpected(ec.message());
  }

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Set before the header is read, since a Content-Length above the limit already fails there.
  parser.body_limit(kBodyLimit);
  // Headers and body are read in two steps so that the status survives a broken body. Both steps
  // need the same buffer: the first may already have pulled in part of the body.
  if (auto [ec, n] = co_await http::async_read_header(stream, buffer, parser, tuple_awaitable);
      ec) {
    co_return unexpected(ec.message());
  }
  Reply reply;
  reply.status = parser.get().result_int();
  if (auto [ec, n] = co_await http::async_read(stream, buffer, parser, tuple_awaitable); ec) {
    reply.body_error = ec.message();
  } else {
    reply.body = std::move(parser.get().body());
  }
  beast::error_code ignored;
  // The reply is already complete or its error recorded, so a failed shutdown changes nothing.
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  co_return reply;
}

// The status is not consulted: an answer counts as good when its body decodes, so an error object
// without "version" ends as a decode error.
asio::awaitable<Result<VersionResponse>> MihomoApi::version(std::chrono::milliseconds limit) const {
  auto reply = co_await send(Method::Get, "/version", std::nullopt, limit);
  if (!reply) co_return fail(AppError::network("mihomo /version: " + reply.error()));
  if (reply->body_error)
    co_return fail(AppError::internal("decode version: " + *reply->body_error));
  auto decoded = decode_version(reply->body);
  if (!decoded) co_return fail(AppError::internal("decode version: " + decoded.error()));
  co_return std::move(*decoded);
}

// Like version(), judges the answer by its body and not by its status.
asio::awaitable<Result<ProxiesResponse>> MihomoApi::proxies() const {
  auto reply = co_await send(Method::Get, "/proxies", std::nullopt, limits::kControllerCall);
  if (!reply) co_return fail(AppError::network("mihomo /proxies: " + reply.error()));
  if (reply->body_error)
    co_return fail(AppError::internal("decode proxies: " + *reply->body_error));
  auto decoded = decode_proxies(reply->body);
  if (!decoded) co_return fail(AppError::internal("decode proxies: " + decoded.error()));
  co_return std::move(*decoded);
}

asio::awaitable<Status> MihomoApi::select(std::string group, std::string node) const {
  // The inner pair makes this an object: node "A" gives {"name":"A"}, with quotes and backslashes
  // in the name escaped by dump().
  std::optional<std::string> body = Json{{"name", node}}.dump();
  std::string target = "/proxies/" + percent_encode_segment(group);
  auto reply =
      co_await send(Method::Put, std::move(target), std::move(body), limits::kControllerCall);
  const std::string what = "PUT /proxies/" + group;
  if (!reply) co_return fail(AppError::network(what + ": " + reply.error()));
  // Only the status counts here; neither the body nor body_error is looked at.
  if (!is_success(reply->status)) {
    co_return fail(AppError::network(what + " → " + status_with_reason(reply->status)));
  }
  co_return Status{};
}

asio::awaitable<Result<DelayResponse>> MihomoApi::delay(std::string node,
                                                        std::string test_url) const {
  std::string target = "/proxies/" + percent_encode_segment(node) +
                       "/delay?url=" + percent_encode_segment(test_url) +
                       "&timeout=" + std::to_string(kDelayTimeoutMs);
  // The engine answers 504 at its own 5000 ms; the request waits a bit longer
  // so that answer, not our own time-out, is what arrives.
  auto reply = co_await send(Method::Get, std::move(target), std::nullopt,
                             limits::kControllerCall + std::chrono::milliseconds(500));
  if (!reply)
    co_return fail(AppError::network("delay " + std::string(node) + ": " + reply.error()));
  // The engine tells a test that ran out of time from a node it could not
  // reach by the status alone.
  if (reply->status == 504) co_return fail(AppError::network("delay " + node + ": timed out"));
  // This check and the one for 504 must stay ahead of the general status test, which would catch
  // both codes with a less specific message.
  if (reply->status == 503) co_return fail(AppError::network("delay " + node + ": unreachable"));
  if (!is_success(reply->status)) {
    co_return fail(AppError::network("delay " + node + " → " + status_with_reason(reply->status)));
  }
  // Comes after the status checks, so a 504 whose body broke off is still reported as a time-out.
  if (reply->body_error) co_return fail(AppError::internal("decode delay: " + *reply->body_error));
  try {
    auto value = Json::parse(reply->body);
    co_return DelayResponse{value.at("delay").get<std::uint32_t>()};
  } catch (const std::exception& e) {
    co_return fail(AppError::internal(std::string("decode delay: ") + e.what()));
  }
}

// Returns the parsed document as it is, without checking its shape; callers must test for the
// fields they read.
asio::awaitable<Result<Json>> MihomoApi::configs() const {
  auto reply = co_await send(Method::Get, "/configs", std::nullopt, limits::kControllerCall);
  if (!reply) co_return fail(AppError::network("GET /configs: " + reply.error()));
  if (!is_success(reply->status)) {
    co_return fail(AppError::network("GET /configs → " + status_with_reason(reply->status)));
  }
  if (reply->body_error)
    co_return fail(AppError::internal("decode /configs: " + *reply->body_error));
  try {
    co_return Json::parse(reply->body);
  } catch (const std::exception& e) {
    co_return fail(AppError::internal(std::string("decode /configs: ") + e.what()));
  }
}

asio::awaitable<Status> MihomoApi::reload_configs(std::string profile_path) const {
  // Only the path travels in the request, not the profile's content.
  std::optional<std::string> body = Json{{"path", profile_path}}.dump();
  std::string target = "/configs?force=true";
  auto reply =
      co_await send(Method::Put, std::move(target), std::move(body), limits::kEngineReload);
  if (!reply) co_return fail(AppError::network("PUT /configs: " + reply.error()));
  if (!is_success(reply->status)) {
    co_return fail(AppError::network("PUT /configs → " + status_with_reason(reply->status)));
  }
  co_return Status{};
}

// `kind` becomes a path segment, for example "proxies" gives /providers/proxies. The result is a
// new object holding just the "providers" member of the answer.
asio::awaitable<Result<Json>> MihomoApi::providers(std::string kind) const {
  const std::string path = "/providers/" + percent_encode_segment(kind);
  auto reply = co_await send(Method::Get, path, std::nullopt, limits::kControllerCall);
  if (!reply) co_return fail(AppError::network("GET " + path + ": " + reply.error()));
  if (!is_success(reply->status)) {
    co_return fail(AppError::network("GET " + path + " → " + status_with_reason(reply->status)));
  }
  if (reply->body_error)
    co_return fail(AppError::internal("decode providers: " + *reply->body_error));
  try {
    auto value = Json::parse(reply->body);
    Json out = {{"providers", value.at("providers")}};
    // Thrown so that a wrong shape takes the same route as a parse error, through the catch block
    // below.
    if (!out["providers"].is_object()) throw std::runtime_error("providers is not an object");
    co_return out;
  } catch (const std::exception& e) {
    co_return fail(AppError::internal(std::string("decode providers: ") + e.what()));
  }
}

asio::awaitable<Status> MihomoApi::refresh_provider(std::string kind, std::string name) const {
  // The two parts are encoded separately, so the '/' between them remains a separator while one
  // inside a name does not.
  const std::string path =
      "/providers/" + percent_encode_segment(kind) + "/" + percent_encode_segment(name);
  auto reply = co_await send(Method::Put, path, std::nullopt, limits::kEngineReload);
  if (!reply) co_return fail(AppError::network("PUT " + path + ": " + reply.error()));
  if (!is_success(reply->status)) {
    co_return fail(AppError::network("PUT " + path + " → " + status_with_reason(reply->status)));
  }
  co_return Status{};
}

// A successful PUT is not taken as proof: the group is read back until its "now" equals the node.
// An error from select() or from any proxies() call ends the check at once, without using the
// remaining tries, even though the switch may already have happened.
asio::awaitable<Result<std::optional<std::uint32_t>>> MihomoApi::select_verified(
    std::string group, std::string node) const {
  auto selected = co_await select(group, node);
  if (!selected) co_return fail(selected.error());
  std::optional<std::string> seen;
  constexpr int kChecks = 3;
  for (int check = 1; check <= kChecks; ++check) {
    auto proxies_now = co_await proxies();
    if (!proxies_now) co_return fail(proxies_now.error());
    auto entry = proxies_now->proxies.find(std::string(group));
    // A missing group and a group without "now" both leave this empty. The value outlives the loop
    // so that the final error can name what was last seen.
    seen = entry == proxies_now->proxies.end() ? std::nullopt : entry->second.now;
    // The delay comes from the same snapshot that confirmed the switch. It may be empty, which is
    // still success: the node has no good test on record.
    if (seen && *seen == node) co_return last_delay(*proxies_now, node);
    // No pause after the last check, so three checks wait at most twice, 200 ms in all besides the
    // requests.
    if (check < kChecks) {
      asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  co_return fail(AppError::internal("selector " + std::string(group) + " stayed on " +
                                    debug_optional(seen) + " after selecting " +
                                    std::string(node)));
}

}  // namespace norvel
