#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "async/limits.hpp"
#include "core/engine/api.hpp"
#include "core/profile/selector_group.hpp"

namespace norvel {

inline constexpr std::size_t kFastestCandidates = 5;
inline constexpr std::size_t kDelayTestsAtOnce = 5;

// The selector's members that are plain nodes (no `now`, no members of
// their own), in the group's order.
std::vector<std::string> group_members(const ProxiesResponse& proxies,
                                       std::string_view group = kSelectorGroup);

struct NodeSummary {
  std::optional<std::string> now;
  std::optional<std::uint32_t> delay;
  std::size_t member_count = 0;
};
NodeSummary node_summary(const ProxiesResponse& proxies);

// One delay test: waits for a permit of `limiter`, then asks the engine,
// giving up after `limit` whatever the engine does.
boost::asio::awaitable<Result<DelayResponse>> delay_test(
    MihomoApi api, std::string node, std::shared_ptr<AsyncSemaphore> limiter,
    std::chrono::milliseconds limit = limits::kStartupDelayTest);

struct StartupChoice {
  std::optional<std::string> node;
  std::optional<std::uint32_t> delay;
  std::size_t member_count = 0;
};

// After an engine start: the saved node if it is still a member, else the
// fastest of the first five, else stay on the current member or take the
// first. Never fails; the worst case is no node. The last-node file is read
// and written on `pool`, each access bounded by `file_limit`. Aborting the
// choice aborts the delay tests it started.
boost::asio::awaitable<StartupChoice> startup_node_selection(
    MihomoApi api, boost::asio::thread_pool& pool,
    std::chrono::milliseconds file_limit = limits::kBlockingPlatformStep);

}  // namespace norvel
