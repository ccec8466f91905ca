/*
 * Drives the page's service requests over loopback connections and checks the answer or the error
 * that comes back. A request is built directly or parsed from the page's JSON, checked against the
 * base URLs, run on the async runtime, and ends as a response or as an error with a stage. That
 * stage is the contract under test: it tells the page whether a request may have reached a server,
 * and so whether sending it again could repeat its effect. Servers and listeners live inside each
 * test, on ports read back from them.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>

#include "async/runtime.hpp"
#include "core/http/bounded_body.hpp"
#include "ipc/service_fetch.hpp"
#include "platform/unique_fd.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"
#include "support/panel_standin.hpp"

namespace norvel {
namespace {

// Checks the decision twice for refused URLs, through `allows` and through `fetch` itself, so the
// rule cannot hold in one and be missed in the other.
TEST(ServiceFetch, RefusesEveryUrlOutsideTheServiceBases) {
  AsyncRuntime async;
  const std::string panel = "http://127.0.0.1:48123";
  // The third base ends in a slash, yet "/panel" without it must still match, and "/panelx" must
  // not: the path is compared by whole segments.
  ServiceFetch fetch(async, {panel, "https://api.norvel.example", "https://h.example/panel/"});
  struct Case {
    std::string url;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {panel + "/api/v1/guest/comm/config", true},
      {"HTTPS://API.Norvel.example/api/v1/user/info?x=1", true},
      {"https://api.norvel.example:443/api", true},
      {"https://h.example/panel", true},
      {"https://h.example/panel/api/v1/x", true},
      {"http://evil.example/", false},
      {"file:///etc/passwd", false},
      {"https://127.0.0.1:48123/api/v1/guest/comm/config", false},  // base host, other scheme
      {"http://api.norvel.example/api", false},
      {"http://127.0.0.1:48124/api/v1", false},  // base host, other port
      {"https://api.norvel.example:8443/api", false},
      {"https://api.norvel.example.evil.com/api", false},  // host only starts like a base's
      {"http://127.0.0.1.evil.example:48123/", false},
      {"https://api.norvel.example@evil.example/api", false},
      {"https://h.example/panelx", false},
      {"https://h.example/panel/../admin", false},
      {"https://h.example/", false},
      {"javascript:alert(1)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch.allows(c.url), c.allowed);
    // Allowed URLs stop here, so the test sends nothing to those hosts.
    if (c.allowed) continue;
    auto refused = testing::run(async, fetch.fetch({"GET", c.url, {}, std::nullopt}));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().error.kind(), AppError::Kind::Permission);
    // A refusal shows its error kind to the page, whereas the transport failures further down show
    // their stage in the same key.
    EXPECT_EQ(service_fetch_error_json(refused.error())["kind"], "Permission");
    EXPECT_NE(refused.error().error.message().find("is not under a service base URL"),
              std::string::npos);
  }
}

// The page's error handling reads the service's own status and body.
TEST(ServiceFetch, PassesEveryAnswerThroughUnchanged) {
  AsyncRuntime async;
  testing::PanelStandin panel;
  ServiceFetch fetch(async, {panel.base_url()});
  const std::string api = panel.base_url() + "/api/v1";

  // The page's form of a request: the method is in lower case and the body is an object, which has
  // to be turned into JSON text before it is sent.
  auto request = service_request_from_json(
      {{"method", "post"},
       {"url", api + "/passport/auth/login"},
       {"headers", {{"Accept", "application/json"}}},
       {"body", {{"email", "demo@norvelvpn.test"}, {"password", "short12"}}}});
  ASSERT_TRUE(request) << request.error();
  auto invalid = testing::run(async, fetch.fetch(*request));
  ASSERT_TRUE(invalid) << invalid.error().error.debug();
  // A 422 arrives as a successful fetch. Only a failure to get an answer is an error, so the page
  // can read the field messages in the body.
  EXPECT_EQ(invalid->status, 422);
  auto body = nlohmann::json::parse(invalid->body);
  EXPECT_TRUE(body.contains("errors"));
  EXPECT_FALSE(body.contains("status"));
  // Compared as a prefix, since parameters such as a charset may follow the media type.
  EXPECT_EQ(invalid->headers["content-type"].rfind("application/json", 0), 0u);

  long direct_status = 0;
  // The same URL asked without ServiceFetch gives the reference status and body, which the fetched
  // answer must match exactly.
  auto direct = testing::http_get(api + "/user/info", "", &direct_status);
  auto unauthorised = testing::run(
      async, fetch.fetch({"GET", api + "/user/info", {{"Authorization", "Bearer nope"}}, {}}));
  ASSERT_TRUE(unauthorised);
  EXPECT_EQ(unauthorised->status, 401);
  EXPECT_EQ(unauthorised->status, direct_status);
  EXPECT_EQ(unauthorised->body, direct);

  auto json = service_response_json(*unauthorised);
  EXPECT_EQ(json["status"], 401);
  EXPECT_EQ(json["body"], direct);
  EXPECT_TRUE(json["headers"].is_object());

  // Here the body is already a string and must go out as it stands. Quoting it again as a JSON
  // string would break the login.
  auto login = testing::run(
      async, fetch.fetch(*service_request_from_json(
                 {{"method", "POST"},
                  {"url", api + "/passport/auth/login"},
                  {"body", R"({"email":"demo@norvelvpn.test","password":"Demo123456"})"}})));
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200);
  EXPECT_EQ(nlohmann::json::parse(login->body)["status"], "success");
}

// The page retries a request that changes something only on another base
// when it never reached a server, so the stage must be told apart.
TEST(ServiceFetch, TransportFailuresAreNetworkErrorsWithTheirStage) {
  AsyncRuntime async;
  // The discard port: nothing listens there on a test machine.
  const std::string closed = "http://127.0.0.1:9";
  // The .invalid domain is reserved and never resolves, so this fails before any connection is
  // tried.
  const std::string unresolvable = "http://norvel-test.invalid";
  ServiceFetch fetch(async, {closed, unresolvable});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {closed + "/api/v1/x", "connect"},
      {unresolvable + "/api/v1/x", "resolve"},
  };
  for (const auto& [url, stage] : cases) {
    SCOPED_TRACE(url);
    auto failed = testing::run(async, fetch.fetch({"GET", url, {}, {}}));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.kind(), AppError::Kind::Network);
    // The error kind is Network in both cases; only the stage separates a name that did not
    // resolve from a port that did not accept.
    EXPECT_EQ(service_fetch_error_json(failed.error())["kind"], stage);
  }
}

// A loopback listener that never accepts. With `fill`, its one-place accept
// queue is taken by connections that are never served, so a further
// connection attempt hangs as towards a blackholed address.
struct SilentListener {
  // The port is left at 0, so the system picks a free one. `getsockname` then writes it back into
  // the same `address`, which is why it must run before the port is read and before the fillers
  // connect through `raw`.
  explicit SilentListener(bool fill) {
    listener = platform::UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    auto* raw = reinterpret_cast<sockaddr*>(&address);
    EXPECT_EQ(::bind(listener.get(), raw, sizeof address), 0);
    EXPECT_EQ(::listen(listener.get(), 0), 0);
    EXPECT_EQ(::getsockname(listener.get(), raw, &length), 0);
    port = ntohs(address.sin_port);
    for (int i = 0; fill && i < 3; ++i) {
      // Non-blocking, because a connect that finds the queue full would otherwise hang the
      // constructor. The result is ignored: a connection still in progress serves the purpose as
      // well.
      platform::UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      ::connect(filler.get(), raw, sizeof address);
      // Kept open for the listener's lifetime, so that the connections go on taking up the queue.
      fillers.push_back(std::move(filler));
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/x"; }
  platform::UniqueFd listener;
  std::vector<platform::UniqueFd> fillers;
  // In host byte order, ready to be put into a URL.
  int port = 0;
};

// Running out of time is "never reached" only while nothing was sent: a
// blackholed base lets the page try the next one even for a POST.
TEST(ServiceFetch, ATimeOutSaysWhetherTheRequestWasSent) {
  AsyncRuntime async;
  SilentListener blackholed(true);
  SilentListener unanswered(false);
  ServiceFetch fetch(async, {"http://127.0.0.1:" + std::to_string(blackholed.port),
                             "http://127.0.0.1:" + std::to_string(unanswered.port)});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {blackholed.url(), "connect"},
      {unanswered.url(), "timeout"},
  };
  for (const auto& [url, stage] : cases) {
    SCOPED_TRACE(url);
    ServiceRequest request{"POST", url, {}, std::string("{}")};
    request.timeout = std::chrono::milliseconds(1500);
    auto failed = testing::run(async, fetch.fetch(request));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().error.kind(), AppError::Kind::Network);
    EXPECT_EQ(service_fetch_error_json(failed.error())["kind"], stage);
  }
}

// A request the page was told had timed out must never be sent later: a
// POST that waited behind slow requests and went out afterwards would place
// a second order. It counts as never sent, so the page may try another base.
TEST(ServiceFetch, ARequestThatTimedOutInTheQueueIsNeverSent) {
  AsyncRuntime async;
  std::promise<void> release;
  // Shared, because several handler calls wait on the one release, and each copy of the handler
  // needs its own handle to it.
  auto released = release.get_future().share();
  testing::LoopbackHttpServer server([released](const testing::HttpRequest& request) {
    if (request.target.starts_with("/api/v1/slow")) released.wait();
    return testing::HttpResponse{};
  });
  ServiceFetch fetch(async, {server.base_url()});
  // Counts requests the server has seen, including those still held in the handler; the wait below
  // relies on that.
  auto count = [&server](std::string_view target) {
    auto seen = server.requests();
    return std::count_if(seen.begin(), seen.end(),
                         [&](const auto& r) { return r.target.starts_with(target); });
  };

  // Takes up all the page request threads, so that whatever is fetched next has to queue.
  std::vector<std::future<ServiceFetchResult>> slow;
  for (int i = 0; i < AsyncRuntime::kPageRequestThreads; ++i) {
    ServiceRequest request{"GET", server.base_url() + "/api/v1/slow", {}, {}};
    // The longest limit, so that the held requests do not time out before they are released.
    request.timeout = kServiceFetchMaxTimeout;
    slow.push_back(
        boost::asio::co_spawn(async.executor(), fetch.fetch(request), boost::asio::use_future));
  }
  // Waits until the slow requests have really reached the server. Without this the order could
  // find a free thread and be sent at once, and the test would not exercise the queue.
  ASSERT_TRUE(testing::eventually(
      [&] { return count("/api/v1/slow") == AsyncRuntime::kPageRequestThreads; }));

  ServiceRequest order{"POST", server.base_url() + "/api/v1/user/order/save", {}, "{}"};
  // Runs out while the threads are still held, so the order gives up without having been started.
  order.timeout = std::chrono::milliseconds(100);
  auto given_up = testing::run(async, fetch.fetch(order));
  ASSERT_FALSE(given_up);
  EXPECT_EQ(service_fetch_error_json(given_up.error())["kind"], "connect");

  // Must come before the `get` calls, which wait for answers the handler is still holding back.
  release.set_value();
  for (auto& request : slow) EXPECT_TRUE(request.get());
  // The queue has moved past where the order waited.
  auto after =
      testing::run(async, fetch.fetch({"GET", server.base_url() + "/api/v1/after", {}, {}}));
  ASSERT_TRUE(after) << after.error().error.debug();
  EXPECT_EQ(count("/api/v1/user/order/save"), 0) << "the order was sent after it timed out";
}

// A body past the cap is dropped as it arrives, never held whole: a broken
// base or a captive portal cannot take the program's memory.
TEST(ServiceFetch, AnAnswerPastTheCapIsRefused) {
  AsyncRuntime async;
  testing::LoopbackHttpServer endless([](const testing::HttpRequest&) {
    testing::HttpResponse response;
    // One byte over the cap, the smallest body that must be refused.
    response.body = std::string(kMaxResponseBody + 1, 'x');
    return response;
  });
  ServiceFetch fetch(async, {endless.base_url()});
  auto answer = testing::run(async, fetch.fetch({"GET", endless.base_url() + "/api/v1/x", {}, {}}));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().error,
            AppError::network("GET " + endless.base_url() + "/api/v1/x: response too large"));
  // Not "connect": the server had already received the request, so the page must not treat it as
  // never sent.
  EXPECT_EQ(answer.error().stage, "transfer");
}

// Parsing alone refuses these, so no runtime or server is needed.
TEST(ServiceFetch, MalformedRequestsAreRefusedBeforeSending) {
  // The line break in the X-A value would start a second header on the wire. The reason names the
  // header but does not repeat its value. A limit of 0 falls just below the accepted range of 1 to
  // 60000.
  const std::vector<std::pair<nlohmann::json, std::string>> cases = {
      {{{"url", 5}}, "url must be a string"},
      {{{"url", "http://x"}, {"method", "TRACE"}}, "method not allowed: TRACE"},
      {{{"url", "http://x"}, {"headers", {{"X-A", "1\r\nX-B: 2"}}}}, "header not allowed: X-A"},
      {{{"url", "http://x"}, {"headers", {{"Bad Name", "1"}}}}, "header not allowed: Bad Name"},
      {{{"url", "http://x"}, {"timeoutMs", 0}},
       "timeoutMs must be a whole number of milliseconds from 1 to 60000"},
      {nlohmann::json::array(), "request must be an object"},
  };
  for (const auto& [json, reason] : cases) {
    SCOPED_TRACE(json.dump());
    auto request = service_request_from_json(json);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), reason);
  }
  // Shows what parsing fills in: GET when no method is given, and for an object body its compact
  // JSON text together with a matching Content-Type header.
  auto typed = service_request_from_json({{"url", "http://x"}, {"body", {{"a", 1}}}});
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->method, "GET");
  EXPECT_EQ(typed->body, R"({"a":1})");
  EXPECT_EQ(
      typed->headers,
      (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "application/json"}}));
}

}  // namespace
}  // namespace norvel
