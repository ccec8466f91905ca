/*
 * Turns a host into addresses without letting a stalled resolver hold the caller. resolve_within
 * parses an IP literal on the spot and otherwise runs the supplied lookup on the pool under the
 * limit; system_lookup is such a lookup over getaddrinfo. A failed lookup, a timeout and a host
 * without addresses look the same to the caller: an empty list.
 */
#include "core/connection/name_lookup.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <memory>

#include "async/blocking.hpp"

namespace norvel {

namespace {

struct AddrinfoFree {
  void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

Addresses system_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type getaddrinfo may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) return {};
  std::unique_ptr<addrinfo, AddrinfoFree> list(found);
  Addresses out;
  for (auto* entry = list.get(); entry != nullptr; entry = entry->ai_next) {
    boost::asio::ip::tcp::endpoint endpoint;
    // Checked before the raw copy, which would otherwise write past the endpoint's storage.
    if (entry->ai_addrlen > endpoint.capacity()) continue;
    std::memcpy(endpoint.data(), entry->ai_addr, entry->ai_addrlen);
    endpoint.resize(entry->ai_addrlen);
    out.push_back(endpoint.address());
  }
  return out;
}

boost::asio::awaitable<Addresses> resolve_within(std::string host, boost::asio::thread_pool& pool,
                                                 BlockingLookup lookup,
                                                 std::chrono::milliseconds limit) {
  boost::system::error_code not_literal;
  auto literal = boost::asio::ip::make_address(host, not_literal);
  if (!not_literal) co_return Addresses{literal};
  auto resolve = [lookup = std::move(lookup), host] { return lookup(host); };
  auto found = co_await blocking(pool, std::move(resolve), limit);
  if (!found) co_return Addresses{};
  co_return std::move(*found);
}

}  // namespace norvel
