/*
 * Serves HTTP on a loopback port for tests, with one thread accepting connections and one more for
 * each client. Each request is parsed, recorded and handed to the handler, whose response may also
 * ask for no answer or a broken body. The socket list, thread list and recorded requests share one
 * mutex, and `stopping_` together with socket shutdowns ends the blocking calls when the server is
 * destroyed.
 */
#include "support/http_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>
#include <stdexcept>

namespace norvel::testing {

LoopbackHttpServer::LoopbackHttpServer(Handler handler) : handler_(std::move(handler)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0) {
    throw std::runtime_error("bind/listen failed");
  }
  socklen_t length = sizeof address;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, when the listener and port are in place.
  acceptor_ = std::thread([this] { accept_loop(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
  // Set before the shutdowns, so a thread woken by one of them sees that it should end rather than
  // try again.
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mutex_);
    for (int client : clients_) ::shutdown(client, SHUT_RDWR);
  }
  // The mutex is released by now because each `serve` needs it to finish. The acceptor is joined
  // first, as it may still add to `threads_`.
  acceptor_.join();
  for (auto& thread : threads_) thread.join();
  ::close(listener_);
}

std::vector<HttpRequest> LoopbackHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpServer::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mutex_);
    // Checked again under the mutex: a client accepted after the destructor went through
    // `clients_` would never be shut down, and its thread would block the join.
    if (stopping_) {
      ::close(client);
      return;
    }
    clients_.push_back(client);
    threads_.emplace_back([this, client] { serve(client); });
  }
}

void LoopbackHttpServer::serve(int client) {
  // Kept across requests, since one read may bring the start of the next request on the same
  // connection.
  std::string buffer;
  char chunk[4096];
  while (!stopping_) {
    auto end = buffer.find("\r\n\r\n");
    if (end == std::string::npos) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
      continue;
    }
    HttpRequest request;
    std::istringstream head(buffer.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::istringstream first(line);
    first >> request.method >> request.target;
    while (std::getline(head, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      auto value = line.substr(colon + 1);
      // For a value of spaces only, find_first_not_of gives npos and the erase empties the string.
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case, and a repeated header keeps its last value.
      request.headers[name] = value;
    }
    buffer.erase(0, end + 4);
    std::size_t length = 0;
    if (auto it = request.headers.find("content-length"); it != request.headers.end()) {
      length = std::stoul(it->second);
    }
    // If the client leaves early the body stays shorter than announced; substr and the min below
    // both allow for that.
    while (buffer.size() < length) {
      ssize_t n = ::recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) break;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, std::min(length, buffer.size()));
    {
      // Recorded before the handler runs, and the lock is dropped again, so a handler may itself
      // call `requests`.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    HttpResponse response = handler_(request);
    auto hold_until_the_client_leaves = [&] {
      while (!stopping_ && ::recv(client, chunk, sizeof chunk, 0) > 0) {
      }
    };
    if (response.never_answer) {
      hold_until_the_client_leaves();
      break;
    }
    // A faulty body is announced 1024 bytes too long: 10 bytes are declared as 1034. With Stalls
    // the connection then stays open; with another fault it closes and cuts the body short.
    const std::size_t missing = response.body_fault == BodyFault::None ? 0 : 1024;
    std::string out =
        "HTTP/1.1 " + std::to_string(response.status) + " " + response.reason + "\r\n";
    for (const auto& [name, value] : response.headers) out += name + ": " + value + "\r\n";
    out += "Content-Length: " + std::to_string(response.body.size() + missing) + "\r\n\r\n";
    out += response.body;
    ::send(client, out.data(), out.size(), MSG_NOSIGNAL);
    if (response.body_fault == BodyFault::Stalls) hold_until_the_client_leaves();
    if (response.body_fault != BodyFault::None) break;
  }
  ::shutdown(client, SHUT_RDWR);
  // Removal and close happen under one lock, so the destructor cannot shut down a descriptor
  // number that has been closed and reused.
  std::lock_guard lock(mutex_);
  clients_.erase(std::remove(clients_.begin(), clients_.end(), client), clients_.end());
  ::close(client);
}

}  // namespace norvel::testing
