/*
 * Carries calls from a web page to commands and service fetches, and replies and events back to
 * it. invoke and fetch count the call, check the page's address and start the work; their replies
 * go through post_reply, which moves to the main thread, lowers the count and emits replied. The
 * id given by the page ties a reply to its call, since replies may come in a different order.
 */
#include "shell/bridge.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "boot_log/log.hpp"
#include "shell/app_url.hpp"

namespace norvel::shell {

namespace {

const Logger kLog{"shell::bridge"};

using ReplyPost = std::function<void(ReplyKind, std::string)>;

// Fetch answers carry the service's text, made valid UTF-8 before: never
// refused here, but encoded the same way all the same.
boost::asio::awaitable<void> run_fetch(std::shared_ptr<const ServiceFetch> fetch,
                                       ServiceRequest request, ReplyPost post) {
  // The coroutine's parameters are held by value, so they live in its frame while it is suspended,
  // after the fetch() call that started it has returned.
  auto outcome = co_await fetch->fetch(std::move(request));
  auto [kind, json] =
      outcome ? encode_reply(ReplyKind::Ok, service_response_json(*outcome))
              : encode_reply(ReplyKind::Error, service_fetch_error_json(outcome.error()));
  post(kind, std::move(json));
}

}  // namespace

bool bridge_allows(const QUrl& page_url) {
  return is_app_url(page_url);
}

std::pair<ReplyKind, std::string> encode_reply(ReplyKind kind,
                                               const nlohmann::ordered_json& value) {
  // dump() throws on text that is not valid UTF-8. Turning that into an Error reply means the
  // page's call still gets an answer.
  try {
    return {kind, value.dump()};
  } catch (const nlohmann::json::exception& e) {
    kLog.warn("bridge reply could not be encoded", {{"e", std::string(e.what())}});
    return {ReplyKind::Error,
            AppError::internal(std::string("reply could not be encoded: ") + e.what())
                .envelope()
                .dump()};
  }
}

PageBridge::PageBridge(QObject& page, std::string label, BridgeServices services)
    : page_(&page), label_(std::move(label)), services_(std::move(services)) {}

QUrl PageBridge::page_url() const {
  // Read afresh on each call, so a page that has navigated is judged by where it is now. Without a
  // page the empty address fails bridge_allows.
  return page_ ? page_->property("url").toUrl() : QUrl();
}

void PageBridge::deliver(const QString& name, const QString& payload_json) {
  // A page that has left the program's origin hears nothing either.
  if (!bridge_allows(page_url())) return;
  Q_EMIT event(name, payload_json);
}

// Static, with a QPointer, because a reply can arrive after the bridge is gone. The pointer is
// tested inside the posted job, just before use, and the reply is then dropped.
void PageBridge::post_reply(QPointer<PageBridge> self, MainThread& main, int id, ReplyKind kind,
                            std::string json) {
  main.post([self, id, kind, json = std::move(json)] {
    if (!self) return;
    --self->in_flight_;
    Q_EMIT self->replied(id, static_cast<int>(kind), QString::fromStdString(json));
  });
}

// For answers known at once: they take the same path as late ones, so in_flight_ is lowered in one
// place.
void PageBridge::reply_later(int id, ReplyKind kind, std::string json) {
  post_reply(QPointer<PageBridge>(this), services_.main, id, kind, std::move(json));
}

// On false the refusal has already been posted. The caller must only return: a second reply would
// lower in_flight_ twice for one call.
bool PageBridge::from_own_page(int id) {
  if (bridge_allows(page_url())) return true;
  // The query is cut from the logged address, as it may carry the page's data.
  kLog.warn("bridge call refused from a foreign page",
            {{"label", label_}, {"url", page_url().toString(QUrl::RemoveQuery).toStdString()}});
  reply_later(id, ReplyKind::Refused, nlohmann::json(kForeignPageRefusal).dump());
  return false;
}

void PageBridge::invoke(int id, const QString& command, const QString& args_json) {
  // Counted before the check, because a refusal also goes through post_reply and lowers the count
  // again.
  ++in_flight_;
  if (!from_own_page(id)) return;
  const auto name = command.toStdString();
  nlohmann::json args = nlohmann::json::parse(args_json.toStdString(), nullptr, false);
  // Unparsable arguments become an empty object, so the command still runs and judges for itself
  // what is absent.
  if (args.is_discarded()) args = nlohmann::json::object();
  // Answered here with null and never passed to the router when the services ask for that.
  if (services_.ignore_did_load && name == "window_did_load") {
    reply_later(id, ReplyKind::Ok, "null");
    return;
  }
  QPointer<PageBridge> self(this);
  // Captured apart from self, which may be null by the time the reply comes. The MainThread must
  // therefore outlive every pending call.
  auto& main = services_.main;
  services_.router->invoke(name, args, label_, [self, id, &main](commands::CommandReply reply) {
    auto kind = reply.kind == commands::CommandReply::Kind::Ok      ? ReplyKind::Ok
                : reply.kind == commands::CommandReply::Kind::Error ? ReplyKind::Error
                                                                    : ReplyKind::Refused;
    auto encoded = encode_reply(kind, reply.value);
    post_reply(self, main, id, encoded.first, std::move(encoded.second));
  });
}

void PageBridge::fetch(int id, const QString& request_json, const QString&) {
  ++in_flight_;
  if (!from_own_page(id)) return;
  auto parsed = nlohmann::json::parse(request_json.toStdString(), nullptr, false);
  auto request = service_request_from_json(parsed);
  if (!request) {
    reply_later(
        id, ReplyKind::Error,
        AppError::permission("service fetch refused: " + request.error()).envelope().dump());
    return;
  }
  QPointer<PageBridge> self(this);
  auto& main = services_.main;
  ReplyPost post = [self, id, &main](ReplyKind kind, std::string json) {
    post_reply(self, main, id, kind, std::move(json));
  };
  auto task = run_fetch(services_.fetch, std::move(*request), std::move(post));
  // Nothing waits for the coroutine: post is the only way its outcome reaches the page.
  boost::asio::co_spawn(services_.async.executor(), std::move(task), boost::asio::detached);
}

}  // namespace norvel::shell
