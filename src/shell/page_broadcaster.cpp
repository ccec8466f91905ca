/*
 * Fans events out to the registered page bridges by way of the main thread's queue.
 */
#include "shell/page_broadcaster.hpp"

#include <algorithm>

namespace norvel::shell {

PageBroadcaster::PageBroadcaster(MainThread& main, std::function<void(std::string_view)> observe)
    : main_(main), observe_(std::move(observe)) {}

std::optional<std::string> PageBroadcaster::broadcast(std::string_view event,
                                                      const std::string& payload_json) {
  if (main_.closed()) return std::string("the event loop has ended");
  // Both texts are copied before posting, because the view may dangle by the time the work runs.
  // The broadcaster itself must outlive queued deliveries.
  main_.post([this, name = QString::fromUtf8(event.data(), static_cast<qsizetype>(event.size())),
              payload = QString::fromStdString(payload_json)] { deliver(name, payload); });
  // No error means queued, not that a page received it.
  return std::nullopt;
}

void PageBroadcaster::add_page(PageBridge& bridge) {
  pages_.emplace_back(&bridge);
}

void PageBroadcaster::deliver(const QString& name, const QString& payload) {
  if (observe_) observe_(name.toStdString());
  // Bridges die with their pages and leave null pointers, which must go before the loop
  // dereferences them.
  std::erase_if(pages_, [](const QPointer<PageBridge>& page) { return page.isNull(); });
  for (const auto& page : pages_) page->deliver(name, payload);
}

}  // namespace norvel::shell
