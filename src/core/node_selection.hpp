#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "async/async_mutex.hpp"
#include "core/api.hpp"

namespace norvel {

inline constexpr std::string_view kSelectorGroup = "PROXY";
inline constexpr std::size_t kFastestCandidates = 5;
inline constexpr std::size_t kDelayTestsAtOnce = 5;
inline constexpr std::chrono::milliseconds kDelayTestLimit{6000};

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
    MihomoApi api, std::string node, AsyncSemaphore& limiter,
    std::chrono::milliseconds limit = kDelayTestLimit);

struct StartupChoice {
  std::optional<std::string> node;
  std::optional<std::uint32_t> delay;
  std::size_t member_count = 0;
};

// After an engine start: the saved node if it is still a member, else the
// fastest of the first five, else stay on the current member or take the
// first. Never fails; the worst case is no node.
boost::asio::awaitable<StartupChoice> startup_node_selection(MihomoApi api);

}  // namespace norvel
