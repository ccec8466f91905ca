/*
 * Checks, on plain strings without tools or files, how a KIO proxy entry is built from a scheme
 * and an endpoint, how one is parsed, and how loopback names join a bypass list. The parser
 * accepts more forms than the writer produces, so round trips and foreign forms have tables of
 * their own.
 */
#include <gtest/gtest.h>

#include "platform/linux/kio_proxy_entry.hpp"

namespace norvel::platform::linux_desktop {
namespace {

TEST(KioProxyEntry, WrittenInTheFormKdeStoresAndReadBack) {
  struct Case {
    const char* scheme;
    ProxyEndpoint endpoint;
    const char* entry;
  };
  const std::vector<Case> cases = {
      {"http", {"127.0.0.1", 7890}, "http://127.0.0.1 7890"},
      {"socks", {"127.0.0.1", 7890}, "socks://127.0.0.1 7890"},
      {"http", {"localhost", 65535}, "http://localhost 65535"},
      {"http", {"::1", 7890}, "http://[::1] 7890"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(kio_proxy_entry(c.scheme, c.endpoint), c.entry);
    EXPECT_EQ(parse_kio_proxy_entry(c.entry), c.endpoint);
  }
}

TEST(KioProxyEntry, ReadsWhatUsersAndOtherToolsStoreToo) {
  struct Case {
    const char* entry;
    std::optional<ProxyEndpoint> endpoint;
  };
  // No port at all gives 0, but a colon with nothing after it is rejected, as is 70000, which is
  // above 65535.
  const std::vector<Case> cases = {
      {"http://10.0.0.1:3128", ProxyEndpoint{"10.0.0.1", 3128}},
      {"http://proxy.corp.example:3128/", ProxyEndpoint{"proxy.corp.example", 3128}},
      {"http://[fe80::1]:8080", ProxyEndpoint{"fe80::1", 8080}},
      {"proxy.corp.example 8080", ProxyEndpoint{"proxy.corp.example", 8080}},
      // No port: KIO falls back to the scheme's own.
      {"http://proxy.corp.example", ProxyEndpoint{"proxy.corp.example", 0}},
      {"http://[::1]", ProxyEndpoint{"::1", 0}},
      // An environment variable's name (ProxyType 4 stores those).
      {"HTTP_PROXY", ProxyEndpoint{"HTTP_PROXY", 0}},
      {"http://127.0.0.1 70000", std::nullopt},
      {"http://127.0.0.1 port", std::nullopt},
      {"http://127.0.0.1:", std::nullopt},
      {"http:// 7890", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(parse_kio_proxy_entry(c.entry), c.endpoint);
  }
}

TEST(KioProxyEntry, LoopbackBypassKeepsTheUsersOwnList) {
  struct Case {
    const char* before;
    const char* after;
  };
  const std::vector<Case> cases = {
      {"", "localhost,127.0.0.1,::1"},
      {"*.corp.example, 10.0.0.0/8", "*.corp.example,10.0.0.0/8,localhost,127.0.0.1,::1"},
      {"LOCALHOST,::1", "LOCALHOST,::1,127.0.0.1"},
      {"localhost,127.0.0.1,::1", "localhost,127.0.0.1,::1"},
      {",,intranet,", "intranet,localhost,127.0.0.1,::1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(with_loopback_bypass(c.before), c.after);
  }
}

}  // namespace
}  // namespace norvel::platform::linux_desktop
