#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace norvel {

using Addresses = std::vector<boost::asio::ip::address>;

// Blocking name resolution: the host's addresses, none when it has none.
using BlockingLookup = std::function<Addresses(const std::string& host)>;

// The system's resolver (getaddrinfo), for TCP.
Addresses system_lookup(const std::string& host);

// The host's addresses, waited for at most `limit`. An IP literal is one at
// once, without a lookup. A name is looked up on `pool`: the wait ends at the
// limit whatever the resolver does (a stalled one keeps only its own
// thread), and a lookup still queued then never runs. Name lookups cannot
// be cancelled, so they never run where a caller would have to wait for one.
boost::asio::awaitable<Addresses> resolve_within(std::string host, boost::asio::thread_pool& pool,
                                                 BlockingLookup lookup,
                                                 std::chrono::milliseconds limit);

}  // namespace norvel
