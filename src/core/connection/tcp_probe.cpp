/*
 * Measures how long a host takes to become reachable over TCP, with one time limit shared by two
 * phases. The name lookup runs first; its addresses, paired with the port, then go to a connect
 * that races a timer. The clock starts before the lookup, so the reported delay covers both
 * phases. A failed lookup, a refused connection and a passed limit all come back as the same empty
 * optional.
 */
#include "core/connection/tcp_probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace norvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// A connection to the first address that takes one; false when none does.
// Only socket operations, which a time limit cancels at once.
asio::awaitable<bool> open_connection(std::vector<tcp::endpoint> endpoints) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  // as_tuple hands the error back as a value, so a refused connection becomes false instead of an
  // exception.
  auto [connect_error, connected] =
      co_await asio::async_connect(socket, endpoints, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(connected);
  if (connect_error) co_return false;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> tcp_probe(NodeEndpoint endpoint,
                                                        std::chrono::milliseconds limit,
                                                        ProbeLookups lookups) {
  using namespace asio::experimental::awaitable_operators;
  const auto begun = std::chrono::steady_clock::now();
  // The lookup has the whole limit; the connection gets what it leaves.
  auto resolve = resolve_within(endpoint.host, lookups.pool, lookups.lookup, limit);
  auto addresses = co_await std::move(resolve);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - begun);
  // With a limit of 3000 ms, a lookup that took 3000 leaves the connection nothing.
  if (addresses.empty() || spent >= limit) co_return std::nullopt;
  std::vector<tcp::endpoint> endpoints;
  for (const auto& address : addresses) endpoints.emplace_back(address, endpoint.port);
  asio::steady_timer timer(co_await asio::this_coro::executor, limit - spent);
  auto connect = open_connection(std::move(endpoints));
  // The first to finish cancels the other; index 0 means the connect attempt ended before the
  // timer, with or without success.
  auto outcome =
      co_await (std::move(connect) || timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - begun)
                           .count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  // Tested before the unsigned cast below, which would turn a negative count into a huge one.
  if (elapsed < 0) co_return 0u;
  if (static_cast<unsigned long long>(elapsed) > kMax) co_return kMax;
  co_return static_cast<std::uint32_t>(elapsed);
}

// The callable copies `lookups`, but the pool inside is a reference, so the pool must outlive the
// callable and its running probes.
DelayProbe tcp_delay_probe(ProbeLookups lookups) {
  return [lookups](NodeEndpoint endpoint, std::chrono::milliseconds limit) {
    return tcp_probe(std::move(endpoint), limit, lookups);
  };
}

}  // namespace norvel
