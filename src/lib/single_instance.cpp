#include "lib/single_instance.hpp"

#include <unistd.h>
#include <QLocalSocket>
#include <cstdlib>
#include <functional>

#include "persistence/config_file.hpp"

namespace norvel::lib {

namespace {
constexpr int kHandoverWaitMs = 2000;
// A hand-over is a few hundred bytes; anything far larger is not one.
constexpr qint64 kMaxMessage = 1 << 20;
}  // namespace

std::filesystem::path instance_socket_path(const std::optional<std::filesystem::path>& runtime_dir,
                                           unsigned uid,
                                           const std::optional<std::string>& test_data_dir) {
  auto name = "norvel-desktop-" + std::to_string(uid);
  if (test_data_dir) {
    name += "-" + std::to_string(std::hash<std::string>{}(*test_data_dir) % 0xFFFFFFFFu);
  }
  const auto dir = runtime_dir ? *runtime_dir : std::filesystem::temp_directory_path();
  return dir / (name + ".sock");
}

std::filesystem::path instance_socket_path() {
  std::optional<std::filesystem::path> runtime_dir;
  if (const char* dir = std::getenv("XDG_RUNTIME_DIR"); dir && *dir == '/') runtime_dir = dir;
  std::optional<std::string> test_dir;
  if (const char* dir = std::getenv(kTestDataDirVariable); dir && *dir) test_dir = dir;
  return instance_socket_path(runtime_dir, static_cast<unsigned>(::getuid()), test_dir);
}

SingleInstance::SingleInstance(std::filesystem::path socket_path)
    : socket_path_(std::move(socket_path)) {}

SingleInstance::~SingleInstance() {
  if (server_) server_->close();
}

SingleInstance::Role SingleInstance::claim(const Handover& mine) {
  const auto name = QString::fromStdString(socket_path_.string());
  {
    QLocalSocket socket;
    socket.connectToServer(name);
    if (socket.waitForConnected(kHandoverWaitMs)) {
      socket.write(encode_handover(mine));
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
  while (auto* socket = server_->nextPendingConnection()) {
    socket->setParent(this);
    auto buffer = std::make_shared<QByteArray>();
    connect(socket, &QLocalSocket::readyRead, socket, [socket, buffer] {
      buffer->append(socket->readAll());
      if (buffer->size() > kMaxMessage) socket->abort();
    });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket, buffer] {
      buffer->append(socket->readAll());
      socket->deleteLater();
      auto handover = decode_handover(*buffer);
      if (handover && handler_) handler_(std::move(*handover));
    });
  }
}

}  // namespace norvel::lib
