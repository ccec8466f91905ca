#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <memory>
#include <string>
#include <utility>

#include "async/runtime.hpp"
#include "commands/mod.hpp"
#include "ipc/service_fetch.hpp"
#include "shell/main_thread.hpp"

namespace norvel::shell {

// How a reply settles the page's promise.
enum class ReplyKind : int { Ok = 0, Error = 1, Refused = 2 };

// The text a page outside the program's own origin gets for every call.
inline constexpr const char* kForeignPageRefusal = "bridge refused: not an app:// page";

// Only the program's own pages may call commands or the service fetch.
bool bridge_allows(const QUrl& page_url);

// A reply as the text the page parses. A value JSON cannot carry (a path
// with bytes that are not UTF-8) becomes an Internal error, so the page's
// promise always settles.
std::pair<ReplyKind, std::string> encode_reply(ReplyKind kind, const nlohmann::ordered_json& value);

struct BridgeServices {
  AsyncRuntime& async;
  MainThread& main;
  std::shared_ptr<const commands::CommandRouter> router;
  std::shared_ptr<const ServiceFetch> fetch;
  // Test switch: the page's window_did_load is answered but never acted on.
  bool ignore_did_load = false;
};

// The native end of one page's window.__NORVEL__, published on the page's
// QWebChannel as "norvel". Replies and events go back as signals, always
// emitted on the main thread.
class PageBridge final : public QObject {
  Q_OBJECT
 public:
  // `page` is the web page object whose "url" property says where it is; the
  // bridge is published on it and lives no longer than it.
  PageBridge(QObject& page, std::string label, BridgeServices services);

  const std::string& label() const { return label_; }
  // Hands one event to this page (main thread).
  void deliver(const QString& name, const QString& payload_json);
  // Calls and fetches of the page not answered yet (main thread).
  int calls_in_flight() const { return in_flight_; }

 public Q_SLOTS:
  void invoke(int id, const QString& command, const QString& args_json);
  void fetch(int id, const QString& request_json, const QString& unused);

 Q_SIGNALS:
  void replied(int id, int kind, const QString& json);
  void event(const QString& name, const QString& payload_json);

 private:
  void reply_later(int id, ReplyKind kind, std::string json);
  // Posts the answer to the main thread, where it settles the page's promise.
  static void post_reply(QPointer<PageBridge> self, MainThread& main, int id, ReplyKind kind,
                         std::string json);
  bool from_own_page(int id);
  QUrl page_url() const;

  QPointer<QObject> page_;
  std::string label_;
  BridgeServices services_;
  int in_flight_ = 0;
};

}  // namespace norvel::shell
