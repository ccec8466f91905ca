#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/launch_args.hpp"

namespace norvel::lib {

// Where the running instance listens: in `dir` under a name holding the user
// id, and the test data folder when one is set, so isolated test runs never
// meet.
std::filesystem::path instance_socket_path(const std::filesystem::path& dir, unsigned uid,
                                           const std::optional<std::string>& test_data_dir);
// The folder is the user's runtime folder, else a private (0700) folder in
// the user's cache: never the shared temporary folder, where another local
// user could listen first. Nothing when neither is available.
std::optional<std::filesystem::path> instance_socket_path();

// One running instance per user: the first launch listens on a user-only
// local socket; later launches hand their arguments over and end.
class SingleInstance final : public QObject {
  Q_OBJECT
 public:
  enum class Role { Primary, HandedOver };

  // Without a path there is no guard: every launch is Primary.
  explicit SingleInstance(std::optional<std::filesystem::path> socket_path);
  ~SingleInstance() override;

  // Reaches a running instance of this user and hands `mine` over; when none
  // answers, removes a stale socket and listens. A listener of another user
  // is never handed anything. Primary also when listening failed
  // (then later launches are not caught; `listen_error` says why).
  Role claim(const Handover& mine);
  const std::optional<std::string>& listen_error() const { return listen_error_; }

  // Stops listening: from now on a launch starts an instance of its own
  // instead of handing over to one that is ending.
  void close();

  // Main thread: runs for every hand-over received.
  void on_handover(std::function<void(Handover)> handler) { handler_ = std::move(handler); }

 private:
  void accept();

  std::optional<std::filesystem::path> socket_path_;
  std::unique_ptr<QLocalServer> server_;
  std::function<void(Handover)> handler_;
  std::optional<std::string> listen_error_;
};

}  // namespace norvel::lib
