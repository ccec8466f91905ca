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

namespace norvel {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// Resolution and connection together; false when either fails.
asio::awaitable<bool> open_connection(NodeEndpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  tcp::resolver resolver(executor);
  auto [resolve_error, addresses] = co_await resolver.async_resolve(
      endpoint.host, std::to_string(endpoint.port), asio::as_tuple(asio::use_awaitable));
  if (resolve_error || addresses.empty()) co_return false;
  tcp::socket socket(executor);
  auto [connect_error, connected] =
      co_await asio::async_connect(socket, addresses, asio::as_tuple(asio::use_awaitable));
  static_cast<void>(connected);
  if (connect_error) co_return false;
  boost::system::error_code ignored;
  socket.close(ignored);
  co_return true;
}

}  // namespace

asio::awaitable<std::optional<std::uint32_t>> tcp_probe(NodeEndpoint endpoint,
                                                        std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  const auto begun = std::chrono::steady_clock::now();
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto outcome = co_await (open_connection(std::move(endpoint)) ||
                           timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  if (outcome.index() != 0 || !std::get<0>(outcome)) co_return std::nullopt;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - begun)
                           .count();
  constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
  if (elapsed < 0) co_return 0u;
  if (static_cast<unsigned long long>(elapsed) > kMax) co_return kMax;
  co_return static_cast<std::uint32_t>(elapsed);
}

}  // namespace norvel
