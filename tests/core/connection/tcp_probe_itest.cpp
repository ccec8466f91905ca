#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <string>
#include <vector>

#include "async/runtime.hpp"
#include "core/connection/tcp_probe.hpp"
#include "support/async_run.hpp"
#include "support/http_server.hpp"

namespace norvel {
namespace {

using namespace std::chrono_literals;

// Name lookups cannot be cancelled. With the resolver stalled (DNS half up
// after a network change), every probe still ends at its own limit, and a
// probe of an address, which needs no lookup, is measured meanwhile.
TEST(TcpProbe, LimitsHoldWhileTheResolverStalls) {
  std::promise<void> release;
  auto released = release.get_future().share();
  testing::LoopbackHttpServer listener(
      [](const testing::HttpRequest&) { return testing::HttpResponse{}; });
  AsyncRuntime async;
  std::atomic<int> lookups{0};
  ProbeLookups stalled{async.lookup_pool(), [released, &lookups](const std::string&) {
                         ++lookups;
                         released.wait();
                         return Addresses{};
                       }};

  std::vector<std::future<std::optional<std::uint32_t>>> by_name;
  for (int i = 0; i < AsyncRuntime::kLookupThreads + 2; ++i) {
    NodeEndpoint node{"node-" + std::to_string(i) + ".norvel.test", 443};
    by_name.push_back(boost::asio::co_spawn(async.executor(), tcp_probe(node, 300ms, stalled),
                                            boost::asio::use_future));
  }
  for (auto& probe : by_name) {
    if (probe.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "a probe waited for its lookup";
      continue;
    }
    EXPECT_FALSE(probe.get());
  }
  const NodeEndpoint local{"127.0.0.1", listener.port()};
  auto measured = testing::run(async, tcp_probe(local, 3s, stalled));
  EXPECT_TRUE(measured) << "a probe of an address waited behind stalled lookups";
  // Lookups whose probes had given up before a thread was free never ran.
  EXPECT_LE(lookups.load(), AsyncRuntime::kLookupThreads);

  release.set_value();
  async.shutdown();
}

}  // namespace
}  // namespace norvel
