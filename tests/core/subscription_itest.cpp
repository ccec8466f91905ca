/*
 * Runs the subscription download against loopback HTTP servers and checks what it leaves on disk,
 * in the returned error and in the logs. A test sets up an isolated home first, then its servers,
 * then an AppState whose subscribe URL points at one of them, and calls refresh_subscription or
 * load_subscription_for_start. The first just refreshes the cached file; the second also decides
 * whether an old cache may be used when the refresh fails. The subscribe URLs carry a known token,
 * which lets the log checks search for a leak.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "boot_log/log.hpp"
#include "core/subscription.hpp"
#include "support/http_server.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using namespace std::chrono_literals;
using testing::HttpRequest;
using testing::HttpResponse;
using testing::IsolatedHome;
using testing::LoopbackHttpServer;
using testing::read_text;

// Its keys stand at the very start, which matters because the check for a profile looks at the
// head of the body.
constexpr const char* kProfile =
    "mixed-port: 7890\nproxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 8388}\n";
// Distinctive enough that finding it in a log can only mean that a subscribe URL got there.
constexpr const char* kSecret = "s3cr3tTOKEN42";

HttpResponse respond(int status, std::string reason, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// Leaves the client to run into its own time limit.
HttpResponse never_answers() {
  HttpResponse r;
  r.never_answer = true;
  return r;
}

std::string subscribe_url(const LoopbackHttpServer& server) {
  return server.base_url() + "/api/v1/client/subscribe?token=" + kSecret;
}

// With the URL already in memory, callers can pass nullptr as the keychain reader.
std::unique_ptr<AppState> signed_in(const std::string& url) {
  auto state = std::make_unique<AppState>();
  state->set_credentials({"token", url});
  return state;
}

// The 300 ms limit keeps an unanswered request cheap. Without bases the subscribe URL is the sole
// candidate.
SubscriptionFetchOptions quick(std::vector<std::string> bases = {}) {
  return {300ms, std::move(bases)};
}

std::filesystem::path cached_file(const IsolatedHome& home) {
  return home.data_dir() / "clash/subscription.yaml";
}

TEST(SubscriptionDownload, OneServerAnswers) {
  struct Case {
    const char* name;
    HttpResponse response;
    std::optional<std::string> error;  // nullopt: the body is cached
  };
  // The body does contain "proxies:", but behind more than 300 other characters, so a search
  // through the whole text would take this page for a profile.
  const std::string html = "<!DOCTYPE html><html><head><title>Sign in</title></head>" +
                           std::string(300, ' ') + "proxies: []";
  // In the "keys after byte 256" row the comment line takes 2 + 260 + 1 = 263 bytes, so even a
  // valid profile is refused when its keys start that late. The 401 row sends the phrase "Nope"
  // and still expects "Unauthorized": the phrase is derived from the code, not taken from the
  // server.
  const std::vector<Case> cases = {
      {"yaml", respond(200, "OK", kProfile), std::nullopt},
      {"html", respond(200, "OK", html),
       "subscribe payload not YAML (server may have returned HTML/base64)"},
      {"keys after byte 256", respond(200, "OK", "# " + std::string(260, '-') + "\n" + kProfile),
       "subscribe payload not YAML (server may have returned HTML/base64)"},
      {"empty", respond(200, "OK"), "subscribe body empty"},
      {"401", respond(401, "Nope"), "subscribe responded 401 Unauthorized"},
      {"403", respond(403, "Forbidden"), "subscribe responded 403 Forbidden"},
      {"500", respond(500, "Oops"), "subscribe responded 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each row; the cache written by the first row would otherwise break the later
    // checks that no file exists.
    IsolatedHome home;
    LoopbackHttpServer server([&](const HttpRequest&) { return c.response; });
    auto state = signed_in(subscribe_url(server));
    auto refreshed = refresh_subscription(*state, nullptr, quick());
    if (!c.error) {
      ASSERT_TRUE(refreshed) << refreshed.error().debug();
      EXPECT_EQ(read_text(cached_file(home)), kProfile);
      struct stat info {};
      ASSERT_EQ(::stat(cached_file(home).c_str(), &info), 0);
      // The mask drops the file type bits. What remains must be read and write for the owner and
      // nothing for anyone else.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      // The temporary name must not outlive a successful write.
      EXPECT_FALSE(std::filesystem::exists(home.data_dir() / "clash/subscription.yaml.tmp"));
    } else {
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), AppError::network(*c.error));
      EXPECT_FALSE(std::filesystem::exists(cached_file(home)));
    }
    auto requests = server.requests();
    // One request even for the failing rows: a refused or broken answer is not retried on the same
    // candidate.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["user-agent"], "clash.meta");
    EXPECT_EQ(requests[0].target, std::string("/api/v1/client/subscribe?token=") + kSecret);
  }
}

TEST(SubscriptionDownload, FollowsRedirects) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.target.starts_with("/real")) return respond(200, "OK", kProfile);
    // The Location is relative, so the client has to resolve it against the address it just asked.
    // The second request then takes the "/real" branch above.
    auto r = respond(302, "Found");
    r.headers.emplace_back("Location", "/real");
    return r;
  });
  auto state = signed_in(subscribe_url(server));
  ASSERT_TRUE(refresh_subscription(*state, nullptr, quick()));
  EXPECT_EQ(read_text(cached_file(home)), kProfile);
}

TEST(SubscriptionDownload, ServiceBasesAreTriedBeforeTheSubscribeHost) {
  IsolatedHome home;
  // A 502 is a failure that moves the walk on to the subscribe host, which is asked last.
  LoopbackHttpServer base([](const HttpRequest&) { return respond(502, "Bad Gateway"); });
  LoopbackHttpServer own([](const HttpRequest&) { return respond(200, "OK", kProfile); });
  auto state = signed_in(subscribe_url(own));
  ASSERT_TRUE(refresh_subscription(*state, nullptr, quick({base.base_url()})));
  ASSERT_EQ(base.requests().size(), 1u);
  // Path and token must reach the base unchanged.
  EXPECT_EQ(base.requests()[0].target, own.requests().at(0).target);
}

TEST(SubscriptionDownload, SubscribeUrlComesFromTheKeychainWhenNotInMemory) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest&) { return respond(200, "OK", kProfile); });
  // No credentials are set, so each refresh has to ask the callback. The second call on this same
  // state finds no URL, which shows that the one read by the first call is not kept in memory.
  AppState state;
  auto url = subscribe_url(server);
  ASSERT_TRUE(refresh_subscription(
      state, [&]() -> Result<std::optional<std::string>> { return std::optional(url); }, quick()));

  auto missing = refresh_subscription(
      state, []() -> Result<std::optional<std::string>> { return std::optional<std::string>{}; },
      quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), AppError::permission("subscribe URL not on file"));

  // A keychain that cannot be read is a different case from one that holds no URL: its error is
  // passed on as it is.
  auto locked = refresh_subscription(
      state,
      []() -> Result<std::optional<std::string>> { return fail(AppError::internal("locked")); },
      quick());
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error(), AppError::internal("locked"));
}

// What a start does with the cache after a failed refresh: only the last
// candidate's error counts.
TEST(SubscriptionForStart, CachePolicyAcrossCandidates) {
  struct Case {
    const char* name;
    // The base is asked first and the subscribe host last, so own_answer is the one that settles
    // what happens to the cache.
    HttpResponse base_answer;
    HttpResponse own_answer;
    bool cache_used;
    // A part of the expected log line, cut short where the rest depends on the transport's
    // wording.
    const char* diagnostic;
  };
  const std::vector<Case> cases = {
      {"time-out then 401 rejects the cache", never_answers(), respond(401, "Unauthorized"), false,
       "subscription refresh rejected cached file error=Network(\"subscribe responded 401 "
       "Unauthorized\")"},
      {"time-outs everywhere keep it", never_answers(), never_answers(), true,
       "subscription refresh failed; using cached file error=Network(\"GET subscribe: "},
      {"401 then a time-out keeps it", respond(401, "Unauthorized"), never_answers(), true,
       "subscription refresh failed; using cached file"},
      {"html everywhere rejects it", respond(200, "OK", "<html></html>"),
       respond(200, "OK", "<html></html>"), false, "subscription refresh rejected cached file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    // Differs from what the servers send, so the loaded text shows that it came from the cache.
    testing::write_text(cached_file(home), "proxies: [cached]\n");
    LoopbackHttpServer base([&](const HttpRequest&) { return c.base_answer; });
    LoopbackHttpServer own([&](const HttpRequest&) { return c.own_answer; });
    auto state = signed_in(subscribe_url(own));

    auto loaded = load_subscription_for_start(*state, nullptr, quick({base.base_url()}));
    // No row has a successful download, so a value can only be the cached file.
    EXPECT_EQ(loaded.has_value(), c.cache_used);
    if (loaded) {
      EXPECT_EQ(*loaded, "proxies: [cached]\n");
    }
    auto diagnostics = read_text(home.log_dir() / "diagnostic.log");
    EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    EXPECT_EQ(diagnostics.find(kSecret), std::string::npos) << diagnostics;
  }
}

TEST(SubscriptionForStart, FreshDownloadAndNoCache) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest&) { return respond(200, "OK", kProfile); });
  auto state = signed_in(subscribe_url(server));
  auto loaded = load_subscription_for_start(*state, nullptr, quick());
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, kProfile);
  auto diagnostics = read_text(home.log_dir() / "diagnostic.log");
  EXPECT_NE(diagnostics.find("subscription refresh completed before vpn start"), std::string::npos);
  EXPECT_NE(diagnostics.find("subscription loaded path=" + cached_file(home).string() +
                             " yaml_bytes=" + std::to_string(std::string(kProfile).size())),
            std::string::npos);

  // A second home without a cache; from here on, files and logs go there.
  IsolatedHome empty_home;
  LoopbackHttpServer down([](const HttpRequest&) { return respond(503, "Service Unavailable"); });
  // The temporary AppState lives until the end of this full expression, which covers the call that
  // borrows it.
  auto no_cache = load_subscription_for_start(*signed_in(subscribe_url(down)), nullptr, quick());
  ASSERT_FALSE(no_cache);
  EXPECT_EQ(no_cache.error(), AppError::network("subscribe responded 503 Service Unavailable"));
  EXPECT_NE(read_text(empty_home.log_dir() / "diagnostic.log")
                .find("subscription refresh failed and no cache exists error=Network("),
            std::string::npos);
}

TEST(SubscriptionDownload, TheTokenNeverReachesTheLogs) {
  IsolatedHome home;
  // The most detailed level, so that even the lines hidden by default are searched for the token.
  testing::ScopedEnv filter("NORVEL_LOG", "trace");
  // Colour codes inside a line would break the plain text searches below.
  testing::ScopedEnv colour("NO_COLOR", "1");
  testing::write_text(cached_file(home), "proxies: [cached]\n");
  // A refused connection: the transport error is the one most likely to quote the URL.
  LoopbackHttpServer probe([](const HttpRequest&) { return respond(200, "OK"); });
  std::string closed_port_url =
      "http://127.0.0.1:1/api/v1/client/subscribe?token=" + std::string(kSecret);
  LoopbackHttpServer slow([](const HttpRequest&) { return never_answers(); });

  // Logging is installed in a child process, so the other tests in this one are not affected. The
  // servers keep answering from the parent, because fork copies just the calling thread.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    {
      // Must be destroyed at the end of the inner block: _exit runs no destructors, so the session
      // would not be closed otherwise.
      auto session = install_logging();
      auto state = signed_in(closed_port_url);
      // Three kinds of failure in one walk: a time-out, then an empty body with status 200, then a
      // refused connection.
      auto loaded =
          load_subscription_for_start(*state, nullptr, quick({slow.base_url(), probe.base_url()}));
      auto refreshed = refresh_subscription(*state, nullptr, quick());
    }
    ::_exit(0);
  }
  int status = 0;
  // The logs are complete only once the child has ended.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  auto app_log = read_text(home.log_dir() / "app.log");
  auto diagnostics = read_text(home.log_dir() / "diagnostic.log");
  // Proves that the failures were logged at all; without this, an empty log would pass the
  // searches for the token.
  EXPECT_NE(app_log.find("subscription candidate failed; trying next"), std::string::npos)
      << app_log;
  EXPECT_NE(app_log.find("token=<redacted>"), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find(kSecret), std::string::npos) << app_log;
  EXPECT_EQ(diagnostics.find(kSecret), std::string::npos) << diagnostics;
}

}  // namespace
}  // namespace norvel
