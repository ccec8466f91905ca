#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "core/connection/name_lookup.hpp"
#include "state/app_state.hpp"

namespace norvel {

// Where a probe's name lookups run, and how they are made.
struct ProbeLookups {
  boost::asio::thread_pool& pool;
  BlockingLookup lookup = system_lookup;
};

// Milliseconds to resolve the host and open a TCP connection to it, or
// nothing when that fails or `limit` passes first; the limit holds however
// the resolver behaves, and an IP address is not looked up. The connection
// is closed at once.
boost::asio::awaitable<std::optional<std::uint32_t>> tcp_probe(NodeEndpoint endpoint,
                                                               std::chrono::milliseconds limit,
                                                               ProbeLookups lookups);

// How a node's delay is measured.
using DelayProbe = std::function<boost::asio::awaitable<std::optional<std::uint32_t>>(
    NodeEndpoint, std::chrono::milliseconds)>;

// tcp_probe with its lookups bound.
DelayProbe tcp_delay_probe(ProbeLookups lookups);

}  // namespace norvel
