/*
 * Checks how a subscription is downloaded, judged, cached and reused, with loopback servers that
 * answer, redirect, stall, break off or stay silent. Tests of refresh_subscription read the
 * returned error, its RefreshFailure reason and the cache file, while tests of
 * load_subscription_for_start look at the choice between a fresh body and the cache and at the
 * diagnostic log. The isolated home has to exist before a call, as the cache and the logs are
 * found through it and not through an argument. The last test starts this program again as a child
 * and searches the child's logs for the token.
 */
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string_view>
#include <thread>

#include "boot_log/log.hpp"
#include "core/subscription/subscription.hpp"
#include "support/async_run.hpp"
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

// The top-level keys stand at the very start, which matters: the same text moved behind byte 256
// is refused as not being a profile.
constexpr const char* kProfile =
    "mixed-port: 7890\nproxies:\n  - {name: a, type: ss, server: 1.2.3.4, port: 8388}\n";
// Part of the subscribe URLs below, and distinctive enough that finding it in a log can only mean
// that the token leaked.
constexpr const char* kSecret = "s3cr3tTOKEN42";

// Status and reason are separate so that a test can send an unusual phrase and show that the error
// does not repeat it.
HttpResponse respond(int status, std::string reason, std::string body = {}) {
  HttpResponse r;
  r.status = status;
  r.reason = std::move(reason);
  r.body = std::move(body);
  return r;
}

// With an empty body the fault strikes before the first body byte; otherwise it follows the given
// text.
HttpResponse with_body_fault(int status, std::string reason, testing::BodyFault fault,
                             std::string body = {}) {
  auto r = respond(status, std::move(reason), std::move(body));
  r.body_fault = fault;
  return r;
}

// The request arrives but no status comes back, so it is the client's own time limit that ends the
// exchange.
HttpResponse never_answers() {
  HttpResponse r;
  r.never_answer = true;
  return r;
}

std::string subscribe_url(const LoopbackHttpServer& server) {
  return server.base_url() + "/api/v1/client/subscribe?token=" + kSecret;
}

// Returned by pointer, so a test can write *signed_in(url) inside a call; the temporary then lives
// until that call has returned.
std::unique_ptr<AppState> signed_in(const std::string& url) {
  auto state = std::make_unique<AppState>();
  state->set_credentials({"token", url});
  return state;
}

// The short limit keeps stalled and silent servers from slowing the tests. With no bases, the
// subscribe URL's own host is the one candidate.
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
    // Counts only for cases with an error; the case that succeeds leaves the default and does not
    // read it.
    RefreshFailure reason = RefreshFailure::Local;
  };
  // The 300 spaces push "proxies:" past byte 256. A search of the whole page would find the key
  // and accept it, while a look at its head does not.
  const std::string html = "<!DOCTYPE html><html><head><title>Sign in</title></head>" +
                           std::string(300, ' ') + "proxies: []";
  // In the case with late keys the comment line takes 2 + 260 + 1 = 263 bytes, so the first key
  // begins at offset 263. The 401 and 500 answers carry the reasons "Nope" and "Oops", yet the
  // errors use the standard phrases, so the text follows the number and not the server's words.
  const std::vector<Case> cases = {
      {"yaml", respond(200, "OK", kProfile), std::nullopt},
      {"html", respond(200, "OK", html),
       "subscribe payload not YAML (server may have returned HTML/base64)",
       RefreshFailure::NotAProfile},
      // A portal page that never ends is judged by its head, not held whole.
      {"html without end", with_body_fault(200, "OK", testing::BodyFault::Stalls, html),
       "subscribe payload not YAML (server may have returned HTML/base64)",
       RefreshFailure::NotAProfile},
      {"keys after byte 256", respond(200, "OK", "# " + std::string(260, '-') + "\n" + kProfile),
       "subscribe payload not YAML (server may have returned HTML/base64)",
       RefreshFailure::NotAProfile},
      {"empty", respond(200, "OK"), "subscribe body empty", RefreshFailure::BodyEmpty},
      {"401", respond(401, "Nope"), "subscribe responded 401 Unauthorized",
       RefreshFailure::AccountRefused},
      {"403", respond(403, "Forbidden"), "subscribe responded 403 Forbidden",
       RefreshFailure::AccountRefused},
      {"500", respond(500, "Oops"), "subscribe responded 500 Internal Server Error",
       RefreshFailure::HttpStatus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    // The handler refers to the case itself, which outlives the server because the server ends
    // with the loop round.
    LoopbackHttpServer server([&](const HttpRequest&) { return c.response; });
    auto state = signed_in(subscribe_url(server));
    auto refreshed = refresh_subscription(*state, nullptr, quick());
    if (!c.error) {
      ASSERT_TRUE(refreshed) << refreshed.error().error.debug();
      EXPECT_EQ(read_text(cached_file(home)), kProfile);
      struct stat info {};
      ASSERT_EQ(::stat(cached_file(home).c_str(), &info), 0);
      // The mask drops the file type and keeps the permission bits; 0600 lets only the owner read
      // or write the account's nodes.
      EXPECT_EQ(info.st_mode & 0777, 0600u);
      for (const auto& entry : std::filesystem::directory_iterator(home.data_dir() / "clash")) {
        EXPECT_EQ(entry.path().filename(), "subscription.yaml") << "a temporary file was left";
      }
    } else {
      ASSERT_FALSE(refreshed);
      // The failure carries two things: the AppError meant for display and the reason that sorts
      // it.
      EXPECT_EQ(refreshed.error().error, AppError::network(*c.error));
      EXPECT_EQ(refreshed.error().reason, c.reason);
      EXPECT_FALSE(std::filesystem::exists(cached_file(home)));
    }
    auto requests = server.requests();
    // One request shows that a failed answer is not asked for again, and makes the access to
    // requests[0] valid.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers["user-agent"], "clash.meta");
    // The target arrives with its query unchanged, token included.
    EXPECT_EQ(requests[0].target, std::string("/api/v1/client/subscribe?token=") + kSecret);
  }
}

// The status decides before any body byte is read: a refusal whose body
// stalls or breaks is still a refusal, not an unreachable service.
TEST(SubscriptionDownload, TheStatusIsKnownBeforeTheBody) {
  using testing::BodyFault;
  struct Case {
    const char* name;
    HttpResponse response;
    // Only the beginning is compared, because the transport's own wording follows "subscribe body:
    // ".
    std::string message_start;
    RefreshFailure reason;
  };
  // The fault alone does not settle the reason. A stalled body is AccountRefused after a 401,
  // HttpStatus after a 503 and BodyBroken after a 200, where the body was needed.
  const std::vector<Case> cases = {
      {"401, body stalls", with_body_fault(401, "Unauthorized", BodyFault::Stalls, "{\"mess"),
       "subscribe responded 401 Unauthorized", RefreshFailure::AccountRefused},
      {"401, body breaks", with_body_fault(401, "Unauthorized", BodyFault::Breaks, "{\"mess"),
       "subscribe responded 401 Unauthorized", RefreshFailure::AccountRefused},
      {"403, body stalls before its first byte",
       with_body_fault(403, "Forbidden", BodyFault::Stalls), "subscribe responded 403 Forbidden",
       RefreshFailure::AccountRefused},
      {"503, body stalls", with_body_fault(503, "Busy", BodyFault::Stalls, "<html>"),
       "subscribe responded 503 Service Unavailable", RefreshFailure::HttpStatus},
      {"200, body breaks", with_body_fault(200, "OK", BodyFault::Breaks, kProfile),
       "subscribe body: ", RefreshFailure::BodyBroken},
      {"200, body stalls", with_body_fault(200, "OK", BodyFault::Stalls, kProfile),
       "subscribe body: ", RefreshFailure::BodyBroken},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    LoopbackHttpServer server([&](const HttpRequest&) { return c.response; });
    auto refreshed = refresh_subscription(*signed_in(subscribe_url(server)), nullptr, quick());
    ASSERT_FALSE(refreshed);
    EXPECT_EQ(refreshed.error().error.kind(), AppError::Kind::Network);
    EXPECT_TRUE(refreshed.error().error.message().starts_with(c.message_start))
        << refreshed.error().error.debug();
    EXPECT_EQ(refreshed.error().reason, c.reason);
    // Holds for the broken 200 as well: although the complete profile text was sent before the
    // break, nothing is cached.
    EXPECT_FALSE(std::filesystem::exists(cached_file(home)));
  }
}

// A host written in another case is the same server: it is asked once.
// A download that outlives its account (a sign-out while the answer was on
// its way, a connect abandoned at its limit) never writes the old account's
// nodes back after the sign-out deleted them.
TEST(SubscriptionDownload, AnAnswerArrivingAfterSignOutIsNotKept) {
  IsolatedHome home;
  // The handler waits on this promise, which lets the test decide when the answer leaves. The
  // future is shared because the handler must be copyable to fit in a std::function, and a plain
  // future is not.
  std::promise<void> release;
  auto released = release.get_future().share();
  LoopbackHttpServer server([released](const HttpRequest&) {
    released.wait();
    return respond(200, "OK", kProfile);
  });
  auto state = signed_in(subscribe_url(server));
  std::optional<RefreshStatus> refreshed;
  // The 300ms of quick() could run out while the answer is held back, and the test would then see
  // a time-out instead.
  const SubscriptionFetchOptions patient{10s, std::vector<std::string>{}};
  // The thread writes refreshed and the test reads it after join(), so no lock is needed.
  std::thread downloading([&] { refreshed = refresh_subscription(*state, nullptr, patient); });
  // The request must have arrived before the sign-out. Otherwise the download could start with no
  // account at all and fail for another reason.
  ASSERT_TRUE(testing::eventually([&] { return !server.requests().empty(); }));
  state->set_credentials({});  // the sign-out
  // Released after the sign-out, so a perfectly good answer reaches a state that no longer has the
  // account.
  release.set_value();
  downloading.join();
  ASSERT_TRUE(refreshed);
  ASSERT_FALSE(*refreshed);
  EXPECT_EQ(refreshed->error().error.message(), "the account changed during the download");
  EXPECT_FALSE(std::filesystem::exists(cached_file(home)));
}

// The subscribe URL says LocalHost and the service base says localhost, with the same port. The
// 502 matters: after a success no further candidate would be tried, and one request would prove
// nothing.
TEST(SubscriptionDownload, OneServerIsAskedOnceHoweverItsHostIsWritten) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest&) { return respond(502, "Bad Gateway"); });
  const auto port = std::to_string(server.port());
  auto state = signed_in("http://LocalHost:" + port + "/api/v1/client/subscribe?token=x");
  auto refreshed = refresh_subscription(*state, nullptr, quick({"http://localhost:" + port}));
  ASSERT_FALSE(refreshed);
  EXPECT_EQ(server.requests().size(), 1u);
}

// The first request gets a 302 whose Location is a bare path, to be resolved against the same
// server. The second arrives at /real and gets the profile, and it is this body that ends up in
// the cache.
TEST(SubscriptionDownload, FollowsRedirects) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest& request) {
    if (request.target.starts_with("/real")) return respond(200, "OK", kProfile);
    auto r = respond(302, "Found");
    r.headers.emplace_back("Location", "/real");
    return r;
  });
  auto state = signed_in(subscribe_url(server));
  ASSERT_TRUE(refresh_subscription(*state, nullptr, quick()));
  EXPECT_EQ(read_text(cached_file(home)), kProfile);
}

// The base answers 502, so the download moves on to the host of the subscribe URL. Had that host
// been asked first, its good answer would have ended the search and the base would have seen no
// request.
TEST(SubscriptionDownload, ServiceBasesAreTriedBeforeTheSubscribeHost) {
  IsolatedHome home;
  LoopbackHttpServer base([](const HttpRequest&) { return respond(502, "Bad Gateway"); });
  LoopbackHttpServer own([](const HttpRequest&) { return respond(200, "OK", kProfile); });
  auto state = signed_in(subscribe_url(own));
  ASSERT_TRUE(refresh_subscription(*state, nullptr, quick({base.base_url()})));
  ASSERT_EQ(base.requests().size(), 1u);
  // A base replaces only the front of the URL; path and query are carried over, so both servers
  // see the same target.
  EXPECT_EQ(base.requests()[0].target, own.requests().at(0).target);
}

// The reader can give three results: a URL, a successful look-up that finds nothing, or a failure.
// They must stay apart, since the second means that the user has no URL on file and the third that
// the store could not be read.
TEST(SubscriptionDownload, SubscribeUrlComesFromTheKeychainWhenNotInMemory) {
  IsolatedHome home;
  LoopbackHttpServer server([](const HttpRequest&) { return respond(200, "OK", kProfile); });
  AppState state;
  auto url = subscribe_url(server);
  ASSERT_TRUE(refresh_subscription(
      state, [&]() -> Result<std::optional<std::string>> { return std::optional(url); }, quick()));

  // The same state has just refreshed with a URL from the reader and still asks the reader again,
  // so that URL was not kept in memory.
  auto missing = refresh_subscription(
      state, []() -> Result<std::optional<std::string>> { return std::optional<std::string>{}; },
      quick());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().error, AppError::permission("subscribe URL not on file"));

  auto locked = refresh_subscription(
      state,
      []() -> Result<std::optional<std::string>> { return fail(AppError::internal("locked")); },
      quick());
  ASSERT_FALSE(locked);
  // The reader's error reaches the caller unchanged.
  EXPECT_EQ(locked.error().error, AppError::internal("locked"));
}

// What a start does with the cache after a failed refresh: only the last
// candidate's error counts.
TEST(SubscriptionForStart, CachePolicyAcrossCandidates) {
  // The base is asked first and the subscribe host last, so own_answer is the one that settles
  // what happens to the cache.
  struct Case {
    const char* name;
    HttpResponse base_answer;
    HttpResponse own_answer;
    bool cache_used;
    const char* diagnostic;
  };
  // The first and third cases use the same two answers in opposite order. A time-out followed by a
  // 401 rejects the cache, while a 401 followed by a time-out keeps it.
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
      {"a 401 whose body stalls rejects it", never_answers(),
       with_body_fault(401, "Unauthorized", testing::BodyFault::Stalls, "{"), false,
       "subscription refresh rejected cached file error=Network(\"subscribe responded 401 "
       "Unauthorized\")"},
      {"a 403 whose body breaks rejects it", never_answers(),
       with_body_fault(403, "Forbidden", testing::BodyFault::Breaks, "{"), false,
       "subscription refresh rejected cached file error=Network(\"subscribe responded 403 "
       "Forbidden\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IsolatedHome home;
    // Differs from every body the servers can send, so getting this text back proves that it came
    // from the cache.
    testing::write_text(cached_file(home), "proxies: [cached]\n");
    LoopbackHttpServer base([&](const HttpRequest&) { return c.base_answer; });
    LoopbackHttpServer own([&](const HttpRequest&) { return c.own_answer; });
    auto state = signed_in(subscribe_url(own));

    auto loaded = load_subscription_for_start(*state, nullptr, quick({base.base_url()}));
    EXPECT_EQ(loaded.has_value(), c.cache_used);
    if (loaded) {
      EXPECT_EQ(*loaded, "proxies: [cached]\n");
    }
    auto diagnostics = read_text(home.log_dir() / "diagnostic.log");
    EXPECT_NE(diagnostics.find(c.diagnostic), std::string::npos) << diagnostics;
    // Checked in all cases, as the logged errors come from requests whose URL carries the token.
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
  // The log gives the size in bytes, here 17 + 9 + 53 = 79 for the three lines of the profile.
  EXPECT_NE(diagnostics.find("subscription loaded path=" + cached_file(home).string() +
                             " yaml_bytes=" + std::to_string(std::string(kProfile).size())),
            std::string::npos);

  // A second isolated home hides the first one and the profile just cached there, so the failing
  // start below has nothing to fall back on.
  IsolatedHome empty_home;
  LoopbackHttpServer down([](const HttpRequest&) { return respond(503, "Service Unavailable"); });
  auto no_cache = load_subscription_for_start(*signed_in(subscribe_url(down)), nullptr, quick());
  ASSERT_FALSE(no_cache);
  // With no cache the caller gets the download's own error, not one about a missing file.
  EXPECT_EQ(no_cache.error(), AppError::network("subscribe responded 503 Service Unavailable"));
  EXPECT_NE(read_text(empty_home.log_dir() / "diagnostic.log")
                .find("subscription refresh failed and no cache exists error=Network("),
            std::string::npos);
}

// The logging pipeline is process-wide, so the refreshes run in a fresh copy
// of this test program: started as a new program (not forked, while this one
// runs server threads), told by this variable which service bases to use.
constexpr const char* kTokenLogChild = "NORVEL_TEST_TOKEN_LOG_BASES";
// Spells the token out a second time; the test's first assertion keeps it in step with kSecret.
constexpr const char* kClosedPortUrl =
    "http://127.0.0.1:1/api/v1/client/subscribe?token=s3cr3tTOKEN42";

// Runs in the child. The session is held to the end of the function, so logging stays installed
// during both calls. The results are not judged here, as the parent reads the logs instead.
void refresh_with_logging(const std::string& bases) {
  auto session = install_logging();
  auto state = signed_in(kClosedPortUrl);
  // The bases arrive as one string: "a,b" gives "a" and "b". The URLs passed in contain no comma
  // themselves.
  const auto comma = bases.find(',');
  auto loaded = load_subscription_for_start(
      *state, nullptr, quick({bases.substr(0, comma), bases.substr(comma + 1)}));
  // Without bases the closed port is the first and last candidate, so its refusal is the final
  // error of this call.
  auto refreshed = refresh_subscription(*state, nullptr, quick());
}

// Runs this test alone in a new copy of the program; its exit status.
int run_token_log_child(const std::string& bases) {
  std::string program = std::filesystem::read_symlink("/proc/self/exe").string();
  // Must match the suite and name of the test below, or the child would not reach
  // refresh_with_logging.
  std::string filter = "--gtest_filter=SubscriptionDownload.TheTokenNeverReachesTheLogs";
  std::string brief = "--gtest_brief=1";
  // posix_spawn takes pointers to non-const char, hence the local strings; the null entry marks
  // the end of the list.
  std::vector<char*> argv = {program.data(), filter.data(), brief.data(), nullptr};
  std::vector<std::string> env_text = {std::string(kTokenLogChild) + "=" + bases};
  // The rest of the environment is copied as well, so the child uses the parent's isolated home
  // and log settings.
  for (char** entry = environ; *entry; ++entry) env_text.emplace_back(*entry);
  std::vector<char*> envp;
  // Pointers are taken only once env_text is complete, because a growing vector moves its strings
  // and would leave earlier pointers dangling.
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so anything but 0 means that no child was
  // started.
  if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
    return -1;
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A child killed by a signal has no exit status and gives -1, so 0 can only come from a child
  // that ended normally.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SubscriptionDownload, TheTokenNeverReachesTheLogs) {
  ASSERT_NE(std::string_view(kClosedPortUrl).find(kSecret), std::string_view::npos);
  // The same test plays both parts. The child finds the variable, does its refreshes and returns
  // before making a home of its own, so its logs land in the parent's home.
  if (const char* bases = std::getenv(kTokenLogChild)) {
    refresh_with_logging(bases);
    return;
  }
  IsolatedHome home;
  // Both variables must be set before the child starts. Trace lets the most detailed messages
  // through, and without colour no escape codes break up the searched text.
  testing::ScopedEnv filter("NORVEL_LOG", "trace");
  testing::ScopedEnv colour("NO_COLOR", "1");
  testing::write_text(cached_file(home), "proxies: [cached]\n");
  // A refused connection (the closed port): the transport error most likely
  // to quote the URL. Then a time-out, and an answer that fails the candidate.
  LoopbackHttpServer probe([](const HttpRequest&) { return respond(200, "OK"); });
  LoopbackHttpServer slow([](const HttpRequest&) { return never_answers(); });

  // The child asks the slow server, then the probe and last the closed port: a time-out, an empty
  // body and a refused connection. The exit status is checked first, since the logs of a crashed
  // child would prove little.
  ASSERT_EQ(run_token_log_child(slow.base_url() + "," + probe.base_url()), 0);
  auto app_log = read_text(home.log_dir() / "app.log");
  auto diagnostics = read_text(home.log_dir() / "diagnostic.log");
  // This line and the redacted marker below show that failures and URLs really were logged.
  // Without them, an empty log would pass the search for the token.
  EXPECT_NE(app_log.find("subscription candidate failed; trying next"), std::string::npos)
      << app_log;
  EXPECT_NE(app_log.find("token=<redacted>"), std::string::npos) << app_log;
  EXPECT_EQ(app_log.find(kSecret), std::string::npos) << app_log;
  EXPECT_EQ(diagnostics.find(kSecret), std::string::npos) << diagnostics;
}

}  // namespace
}  // namespace norvel
