/*
 * Lets the kernel choose a free TCP port by binding and listening on loopback, then reads the
 * number back. The socket is local to the call, so just the number outlives it.
 */
#include "core/engine/port_pick.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/unique_fd.hpp"

namespace norvel {

Result<std::uint16_t> pick_port() {
#ifdef SOCK_CLOEXEC
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  platform::UniqueFd socket(::socket(AF_INET, SOCK_STREAM, 0));
#endif
  // Reads errno when it is called, so it must run directly after the failing call, before anything
  // else can overwrite errno.
  auto os_error = [](const char* prefix) {
    return fail(AppError::internal(std::string(prefix) + std::strerror(errno)));
  };
  if (!socket) return os_error("pick port: ");
  int on = 1;
  ::setsockopt(socket.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Zero-initialised, so sin_port stays 0, which asks bind for any free port.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return os_error("pick port: ");
  }
  if (::listen(socket.get(), 128) != 0) return os_error("pick port: ");
  socklen_t length = sizeof address;
  if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return os_error("local_addr: ");
  }
  // The port comes back in network byte order.
  return static_cast<std::uint16_t>(ntohs(address.sin_port));
}

}  // namespace norvel
