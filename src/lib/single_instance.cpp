/*
 * Lets one launch per user listen on a local socket while later ones pass their arguments to it.
 * claim acts as client first and becomes the server only when nobody answers. On the listening
 * side, accept collects the bytes of each connection until the sender disconnects, then decodes
 * them and calls the handler.
 */
#include "lib/single_instance.hpp"

#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <QLocalSocket>
#include <cstdlib>
#include <functional>

#include "persistence/config_file.hpp"
#include "platform/paths.hpp"

namespace norvel::lib {

namespace {
constexpr int kHandoverWaitMs = 2000;

// The process at the other end of a connected local socket runs as this
// user; false when that cannot be told.
bool peer_is_this_user(int fd) {
#ifdef __APPLE__
  uid_t uid = 0;
  gid_t gid = 0;
  // The kernel reports the peer's user id, so the check does not depend on anything the other
  // process sends.
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::getuid();
#else
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  return peer.uid == ::getuid();
#endif
}
// A hand-over is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxMessage = 1 << 20;
}  // namespace

std::filesystem::path instance_socket_path(const std::filesystem::path& dir, unsigned uid,
                                           const std::optional<std::string>& test_data_dir) {
  auto name = "norvel-desktop-" + std::to_string(uid);
  if (test_data_dir) {
    // Hashing keeps the name short, since socket paths have a small length limit: the remainder
    // has at most 10 digits. User id 1000 gives norvel-desktop-1000.sock, or
    // norvel-desktop-1000-<digits>.sock with a test folder.
    name += "-" + std::to_string(std::hash<std::string>{}(*test_data_dir) % 0xFFFFFFFFu);
  }
  return dir / (name + ".sock");
}

std::optional<std::filesystem::path> instance_socket_path() {
  std::optional<std::filesystem::path> dir;
  // An unset, empty or relative value falls through to the cache folder.
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
    dir = runtime;
  } else {
    dir = platform::private_cache_dir("run");
  }
  if (!dir) return std::nullopt;
  std::optional<std::string> test_dir;
  if (const char* data = std::getenv(kTestDataDirVariable); data && *data) test_dir = data;
  return instance_socket_path(*dir, static_cast<unsigned>(::getuid()), test_dir);
}

SingleInstance::SingleInstance(std::optional<std::filesystem::path> socket_path)
    : socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  close();
}

void SingleInstance::close() {
  // Makes a second call harmless, as when the destructor follows an explicit close.
  if (!server_) return;
  server_->close();  // removes the socket file too
  server_.reset();
}

SingleInstance::Role SingleInstance::claim(const Handover& mine) {
  if (!socket_path_) {
    listen_error_ = "no private folder for the instance socket";
    return Role::Primary;
  }
  const auto name = QString::fromStdString(socket_path_->string());
  {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(kHandoverWaitMs)) {
      if (!peer_is_this_user(static_cast<int>(socket.socketDescriptor()))) {
        // Not ours to hand anything to, nor to remove.
        listen_error_ = "the instance socket belongs to another user";
        return Role::Primary;
      }
      socket.write(encode_handover(mine));
      // The write is only buffered; the blocking waits push it out without an event loop.
      socket.waitForBytesWritten(kHandoverWaitMs);
      socket.disconnectFromServer();
      if (socket.state() != QLocalSocket::UnconnectedState) {
        socket.waitForDisconnected(kHandoverWaitMs);
      }
      return Role::HandedOver;
    }
  }
  // Nobody answered: whatever is left at the path belongs to a dead run.
  QLocalServer::removeServer(name);
  server_ = std::make_unique<QLocalServer>();
  // Must come before listen, which applies the access rights when it creates the socket.
  server_->setSocketOptions(QLocalServer::UserAccessOption);
  if (!server_->listen(name)) {
    listen_error_ = server_->errorString().toStdString();
    server_.reset();
    return Role::Primary;
  }
  connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
  return Role::Primary;
}

void SingleInstance::accept() {
  if (!server_) return;
  while (auto* socket = server_->nextPendingConnection()) {
    // Pending sockets are children of the server; without a new parent, close() would delete one
    // in the middle of a message.
    socket->setParent(this);
    // The message carries no length, so its end is the disconnect; both lambdas share this buffer
    // until then.
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > kMaxMessage) socket->abort();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
      // Bytes can still be unread when the disconnect is reported.
      buffer->append(socket->readAll());
      // Deferred, because the socket is still emitting this signal.
      socket->deleteLater();
      auto handover = decode_handover(*buffer);
      if (handover && handler_) handler_(std::move(*handover));
    });
  }
}

}  // namespace norvel::lib
