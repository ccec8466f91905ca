#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "state/app_state.hpp"

namespace norvel {

// Milliseconds to resolve the host and open a TCP connection to it, or
// nothing when that fails or `limit` passes first. The connection is closed
// at once.
boost::asio::awaitable<std::optional<std::uint32_t>> tcp_probe(NodeEndpoint endpoint,
                                                               std::chrono::milliseconds limit);

// How a node's delay is measured; tcp_probe unless something else is put in.
using DelayProbe = std::function<boost::asio::awaitable<std::optional<std::uint32_t>>(
    NodeEndpoint, std::chrono::milliseconds)>;

}  // namespace norvel
