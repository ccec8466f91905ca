/*
 * Checks the pure decisions behind fetching a subscription: which URLs are tried and in what
 * order, when an old cached copy may stand in for a failed refresh, which service addresses the
 * environment yields, and how statuses and URLs are put into text. The tests call the functions
 * directly and compare whole results, so no server or file is involved. The candidate list builds
 * on the base list: each base lends its scheme, host and port to the path and query of the
 * subscribe URL.
 */
#include <gtest/gtest.h>

#include "core/http/curl_handle.hpp"
#include "core/http/http_status.hpp"
#include "core/subscription/service_urls.hpp"
#include "core/subscription/subscription.hpp"
#include "support/temp_env.hpp"

namespace norvel {
namespace {

using testing::ScopedEnv;
using Strings = std::vector<std::string>;

// Comparing the whole list pins order and duplicates together. With bases a, b and c and the
// subscribe URL on b, the path "/s?token=x" is put on each base in turn; the subscribe URL then
// equals the second entry and is not appended again.
TEST(SubscriptionCandidates, Table) {
  struct Case {
    const char* name;
    std::string subscribe;
    Strings bases;
    // In the order they would be tried; empty when there is nothing to fetch.
    Strings expected;
  };
  const std::vector<Case> cases = {
      {"bases first, subscribe URL last",
       "https://sub.example.org/api/v1/client/subscribe?token=abc#frag",
       {"https://api.example.com", "http://127.0.0.1:8080/"},
       {"https://api.example.com/api/v1/client/subscribe?token=abc#frag",
        "http://127.0.0.1:8080/api/v1/client/subscribe?token=abc#frag",
        "https://sub.example.org/api/v1/client/subscribe?token=abc#frag"}},
      {"host equal to a base appears once, in the base's place",
       "https://b.example.com/s?token=x",
       {"https://a.example.com", "https://b.example.com", "https://c.example.com"},
       {"https://a.example.com/s?token=x", "https://b.example.com/s?token=x",
        "https://c.example.com/s?token=x"}},
      {"the subscribe URL's own port is replaced by the base's (or none)",
       "http://sub.example.org:9000/s?token=x",
       {"https://api.example.com"},
       {"https://api.example.com/s?token=x", "http://sub.example.org:9000/s?token=x"}},
      {"a base that is not a URL is skipped",
       "https://sub.example.org/s?t=1",
       {"not a base", "https://api.example.com/"},
       {"https://api.example.com/s?t=1", "https://sub.example.org/s?t=1"}},
      {"not a URL: fetched unchanged, once",
       "subscribe-me please",
       {"https://api.example.com"},
       {"subscribe-me please"}},
      {"trailing slash and spaces normalised",
       "  https://sub.example.org/  ",
       {"https://sub.example.org"},
       {"https://sub.example.org"}},
      {"blank: nothing to fetch", "   ", {"https://api.example.com"}, {}},
      {"white space and a newline around the URL are trimmed before it is parsed",
       " https://sub.example.org/s?token=x\n",
       {"https://api.example.com"},
       {"https://api.example.com/s?token=x", "https://sub.example.org/s?token=x"}},
      {"host case and a written-out default port make no second server (https)",
       "https://Panel.example/s?token=x",
       {"https://panel.example:443"},
       {"https://panel.example/s?token=x"}},
      {"host case and a written-out default port make no second server (http)",
       "http://panel.example:80/s?token=x",
       {"https://api.example.com", "http://PANEL.Example"},
       {"https://api.example.com/s?token=x", "http://panel.example/s?token=x"}},
      {"another port is another server",
       "https://panel.example:8443/s",
       {"https://panel.example"},
       {"https://panel.example/s", "https://panel.example:8443/s"}},
      {"the path and query keep their case",
       "https://sub.example.org/Sub?Token=AbC",
       {"https://API.example.com"},
       {"https://api.example.com/Sub?Token=AbC", "https://sub.example.org/Sub?Token=AbC"}},
  };
  for (const auto& c : cases) {
    // EXPECT_EQ carries on with the next row after a mismatch, so the trace is what ties a failure
    // to its row.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(subscription_candidates(c.subscribe, c.bases), c.expected);
  }
}

// The service answered that the account is refused, or sent something that
// is not a profile: the cache goes with it. Anything else keeps it.
TEST(SubscriptionCache, FallbackPolicy) {
  const std::vector<std::pair<RefreshFailure, bool>> cases = {
      {RefreshFailure::AccountRefused, false}, {RefreshFailure::BodyEmpty, false},
      {RefreshFailure::NotAProfile, false},    {RefreshFailure::HttpStatus, true},
      {RefreshFailure::Unreachable, true},     {RefreshFailure::BodyBroken, true},
      {RefreshFailure::Local, true},           {RefreshFailure::NoSubscribeUrl, true},
  };
  for (const auto& [reason, allowed] : cases) {
    // Printed as a number to tell which reason failed.
    EXPECT_EQ(cache_fallback_allowed(reason), allowed) << static_cast<int>(reason);
  }
}

// Slot 1 takes the VITE_ value, trimmed of spaces and slashes, so XBOARD_BASE_URL is not used.
// Slot 2 has an empty VITE_ value and slot 3 an unset one; both fall through to the XBOARD_
// variable of the same slot.
TEST(ServiceBaseUrls, SlotSourcesInOrderNormalisedWithoutRepeats) {
  ScopedEnv vite1("VITE_XBOARD_BASE_URL", " https://vite.example.com/// ");
  ScopedEnv vite2("VITE_XBOARD_BACKUP_URL", "");
  ScopedEnv vite3("VITE_XBOARD_BACKUP_URL_2", std::nullopt);
  ScopedEnv xb1("XBOARD_BASE_URL", "https://ignored.example.com");
  ScopedEnv xb2("XBOARD_BACKUP_URL", "https://backup.example.com/");
  ScopedEnv xb3("XBOARD_BACKUP_URL_2", "https://vite.example.com");
  // Slot 3 repeats slot 1 and is dropped; an empty variable falls through.
  EXPECT_EQ(service_base_urls(),
            (Strings{"https://vite.example.com", "https://backup.example.com"}));
}

TEST(ServiceBaseUrls, BuiltInDefaultsWhenNothingIsSet) {
  // All six variables are cleared, since one left over from the shell running the tests would
  // replace a default.
  ScopedEnv a("VITE_XBOARD_BASE_URL", std::nullopt), b("VITE_XBOARD_BACKUP_URL", std::nullopt),
      c("VITE_XBOARD_BACKUP_URL_2", std::nullopt), d("XBOARD_BASE_URL", std::nullopt),
      e("XBOARD_BACKUP_URL", std::nullopt), f("XBOARD_BACKUP_URL_2", std::nullopt);
  auto bases = service_base_urls();
  ASSERT_EQ(bases.size(), 3u);
  // The hosts themselves are not pinned, just their number and scheme.
  for (const auto& base : bases) EXPECT_TRUE(base.starts_with("https://")) << base;
}

// The phrase comes from the number alone, and a number without a known phrase still gives a usable
// text.
TEST(HttpStatus, NumberAndReasonPhrase) {
  EXPECT_EQ(status_with_reason(401), "401 Unauthorized");
  EXPECT_EQ(status_with_reason(403), "403 Forbidden");
  EXPECT_EQ(status_with_reason(400), "400 Bad Request");
  EXPECT_EQ(status_with_reason(599), "599 <unknown status code>");
}

// Keys stay readable while their values are masked, and the fragment is dropped. A query without
// "=", such as "?abc", has no key to keep, so the whole of it is masked.
TEST(RedactUrl, MasksEveryQueryValue) {
  EXPECT_EQ(redact_url("https://a.example/s?token=abc&flag=1#x"),
            "https://a.example/s?token=<redacted>&flag=<redacted>");
  EXPECT_EQ(redact_url("https://a.example/s"), "https://a.example/s");
  EXPECT_EQ(redact_url("https://a.example/s?abc"), "https://a.example/s?<redacted>");
}

}  // namespace
}  // namespace norvel
