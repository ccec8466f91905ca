/*
 * Drives the engine's HTTP control client against loopback servers with canned answers. Each test
 * builds a server, points a MihomoApi at its port and runs one call to its end on a fresh runtime,
 * then checks either the result or the requests the server recorded. Together they pin down
 * request paths and headers, the error kind and wording for each failure, and the way a selection
 * is confirmed by reading the proxies back.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "async/runtime.hpp"
#include "core/engine/api.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::LoopbackHttpServer;

// Blocks the test thread until the coroutine has finished on a runtime of its own. Because it does
// not return earlier, temporaries such as MihomoApi(port, "") in the argument, and servers in the
// caller, outlive the work that uses them.
template <class T>
T run(asio::awaitable<T> work) {
  AsyncRuntime runtime;
  auto future = asio::co_spawn(runtime.executor(), std::move(work), asio::use_future);
  EXPECT_EQ(future.wait_for(20s), std::future_status::ready);
  return future.get();
}

HttpResponse json(int status, std::string reason, std::string body) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.headers.emplace_back("Content-Type", "application/json");
  r.body = std::move(body);
  return r;
}

TEST(MihomoApi, AuthorizationOnlyWithASecretAndEncodedNames) {
  LoopbackHttpServer server([](const HttpRequest&) { return json(204, "No Content", ""); });
  ASSERT_TRUE(run(MihomoApi(server.port(), "").select("PROXY", "a")));
  ASSERT_TRUE(run(MihomoApi(server.port(), "abc123").select("🚀 节点/选择", "HK 01")));
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  // An empty secret must leave the header out altogether, not send an empty bearer token. count()
  // is used because operator[] would insert the missing key.
  EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
  EXPECT_EQ(requests[0].target, "/proxies/PROXY");
  EXPECT_EQ(requests[1].headers["authorization"], "Bearer abc123");
  // The slash inside the group name becomes %2F, so the name stays one path segment, and the space
  // becomes %20. The rocket is four UTF-8 bytes, hence %F0%9F%9A%80.
  EXPECT_EQ(requests[1].target, "/proxies/%F0%9F%9A%80%20%E8%8A%82%E7%82%B9%2F%E9%80%89%E6%8B%A9");
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].headers["content-type"], "application/json");
  EXPECT_EQ(requests[1].body, R"({"name":"HK 01"})");
}

TEST(MihomoApi, PercentEncoding) {
  EXPECT_EQ(percent_encode_segment("a-b.c_d~e"), "a-b.c_d~e");
  // The percent sign is itself encoded, to %25, so a name that already holds one survives
  // decoding.
  EXPECT_EQ(percent_encode_segment("HK 01/x?#%"), "HK%2001%2Fx%3F%23%25");
  // Encoding goes byte by byte: this one character is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(percent_encode_segment("é"), "%C3%A9");
}

// How each operation reads an answer: the version, proxies and delay calls
// decode whatever came; the others check the status first.
TEST(MihomoApi, ErrorMessages) {
  struct Case {
    const char* name;
    HttpResponse answer;
    std::function<asio::awaitable<Status>(const MihomoApi&)> call;
    // No value means the call must succeed.
    std::optional<AppError> expected;
  };
  // Drops the value of a call so that operations with different result types fit the one signature
  // in Case. The awaitable is taken by value and so lives in the coroutine frame until it has been
  // awaited.
  auto status_of = [](auto work) -> asio::awaitable<Status> {
    auto result = co_await std::move(work);
    if (!result) co_return fail(result.error());
    co_return Status{};
  };
  // Delay answers map by status: 504 reads as a timeout, 503 as an unreachable node. The failed
  // version call is an internal error because its HTML body does not decode, while the calls that
  // check the status give a network error with method, encoded path and status line.
  const std::vector<Case> cases = {
      {"version ok", json(200, "OK", R"({"meta":true,"version":"v1.19.2"})"),
       [&](const MihomoApi& api) { return status_of(api.version()); }, std::nullopt},
      {"version 404 html", json(404, "Not Found", "<html>404 page not found</html>"),
       [&](const MihomoApi& api) { return status_of(api.version()); },
       AppError::internal("decode version: ")},
      {"select 204", json(204, "No Content", ""),
       [](const MihomoApi& api) { return api.select("PROXY", "HK"); }, std::nullopt},
      {"select 400",
       json(400, "Bad Request", R"({"message":"Selector update error: proxy not exist"})"),
       [](const MihomoApi& api) { return api.select("PROXY", "HK"); },
       AppError::network("PUT /proxies/PROXY → 400 Bad Request")},
      {"delay 504", json(504, "Gateway Timeout", R"({"message":"Timeout"})"),
       [&](const MihomoApi& api) { return status_of(api.delay("HK")); },
       AppError::network("delay HK: timed out")},
      {"delay 503",
       json(503, "Service Unavailable", R"({"message":"An error occurred in the delay test"})"),
       [&](const MihomoApi& api) { return status_of(api.delay("HK")); },
       AppError::network("delay HK: unreachable")},
      {"configs 401", json(401, "Unauthorized", R"({"message":"Unauthorized"})"),
       [&](const MihomoApi& api) { return status_of(api.configs()); },
       AppError::network("GET /configs → 401 Unauthorized")},
      {"reload 400", json(400, "Bad Request", R"({"message":"Body invalid"})"),
       [](const MihomoApi& api) { return api.reload_configs("/x/subscription.yaml"); },
       AppError::network("PUT /configs → 400 Bad Request")},
      {"providers 404", json(404, "Not Found", "{}"),
       [&](const MihomoApi& api) { return status_of(api.providers("rules")); },
       AppError::network("GET /providers/rules → 404 Not Found")},
      {"provider refresh 503", json(503, "Service Unavailable", "{}"),
       [](const MihomoApi& api) { return api.refresh_provider("proxies", "my set"); },
       AppError::network("PUT /providers/proxies/my%20set → 503 Service Unavailable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackHttpServer server([&](const HttpRequest&) { return c.answer; });
    MihomoApi api(server.port(), "s");
    auto result = run(c.call(api));
    if (!c.expected) {
      EXPECT_TRUE(result) << result.error().debug();
      continue;
    }
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), c.expected->kind());
    // Decode messages end in the JSON reader's own wording.
    EXPECT_TRUE(result.error().message().starts_with(c.expected->message()))
        << result.error().debug();
    // Network messages are built wholly from the request and the status, so they can be compared
    // in full, beyond the prefix.
    if (c.expected->kind() == AppError::Kind::Network) {
      EXPECT_EQ(result.error(), *c.expected);
    }
  }
}

TEST(MihomoApi, TransportFailureNamesTheOperation) {
  std::uint16_t closed_port = 0;
  {
    // The server is destroyed at the closing brace, which leaves a port number that was just in
    // use and on which nothing listens.
    LoopbackHttpServer server([](const HttpRequest&) { return HttpResponse{}; });
    closed_port = server.port();
  }
  auto result = run(MihomoApi(closed_port, "").version());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), AppError::Kind::Network);
  EXPECT_TRUE(result.error().message().starts_with("mihomo /version: ")) << result.error().debug();

  HttpResponse silent;
  silent.never_answer = true;
  LoopbackHttpServer hang([&](const HttpRequest&) { return silent; });
  // The server accepts the request but never replies, so only the 200ms limit ends the call. It
  // carries the same operation prefix as the refused connection.
  auto timed_out = run(MihomoApi(hang.port(), "").version(200ms));
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(timed_out.error().message().starts_with("mihomo /version: "));
}

TEST(MihomoApi, SelectVerifiedChecksTheGroupAndReturnsTheLastGoodDelay) {
  auto proxies_body = [](const std::string& now) {
    return R"({"proxies":{"PROXY":{"name":"PROXY","type":"Selector","now":")" + now +
           R"(","all":["HK","JP"],"history":[]},"HK":{"name":"HK","type":"Shadowsocks","history":[)"
           R"({"time":"t1","delay":120},{"time":"t2","delay":0}]},"JP":{"name":"JP","type":"Vmess","history":[]}}})";
  };
  // The server accepts every PUT but goes on reporting HK. Selecting HK is therefore confirmed at
  // once, while selecting JP never shows up in the proxies.
  std::string now = "HK";
  LoopbackHttpServer server([&](const HttpRequest& request) {
    if (request.method == "PUT") return json(204, "No Content", "");
    return json(200, "OK", proxies_body(now));
  });
  MihomoApi api(server.port(), "");
  auto selected = run(api.select_verified("PROXY", "HK"));
  ASSERT_TRUE(selected) << selected.error().debug();
  EXPECT_EQ(*selected, 120u);  // the newest record failed; the one before counts

  auto stuck = run(api.select_verified("PROXY", "JP"));
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error(),
            AppError::internal(R"(selector PROXY stayed on Some("HK") after selecting JP)"));
  std::size_t gets = 0;
  for (const auto& r : server.requests()) gets += r.method == "GET";
  // One read confirmed HK; JP was read three times before the call gave up. The count is taken
  // before the OTHER call so that its reads are not included.
  EXPECT_EQ(gets, 1u + 3u);

  // OTHER is not among the proxies at all, so the message shows None where a known group shows its
  // current choice.
  auto missing = run(api.select_verified("OTHER", "HK"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            AppError::internal("selector OTHER stayed on None after selecting HK"));
}

TEST(MihomoApi, LastDelay) {
  auto decoded = decode_proxies(
      R"({"proxies":{"A":{"name":"A","type":"Vmess","history":[{"time":"t","delay":0},{"time":"t","delay":0}]},)"
      R"("B":{"name":"B","type":"Vmess"},"C":{"name":"C","type":"Vmess","history":[{"time":"t","delay":90},{"time":"t","delay":80}]}}})");
  ASSERT_TRUE(decoded) << decoded.error();
  // A delay of 0 marks a failed measurement, so a history of nothing but zeros counts as no delay.
  EXPECT_EQ(last_delay(*decoded, "A"), std::nullopt);
  EXPECT_EQ(last_delay(*decoded, "B"), std::nullopt);
  // The newest record wins, 80 after 90; entries are in time order with the latest last.
  EXPECT_EQ(last_delay(*decoded, "C"), 80u);
  EXPECT_EQ(last_delay(*decoded, "Z"), std::nullopt);
}

}  // namespace
}  // namespace norvel
