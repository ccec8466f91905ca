#pragma once

#include <QPointer>
#include <functional>
#include <vector>

#include "ipc/hosts.hpp"
#include "shell/bridge.hpp"
#include "shell/main_thread.hpp"

namespace norvel::shell {

// One broadcast of every event to every page of every window. Events are
// handed to the main thread in the order they were sent from one thread.
class PageBroadcaster final : public Broadcaster {
 public:
  // `observe` sees every event name on the main thread before the pages do.
  PageBroadcaster(MainThread& main, std::function<void(std::string_view)> observe = {});

  std::optional<std::string> broadcast(std::string_view event,
                                       const std::string& payload_json) override;

  // Main thread.
  void add_page(PageBridge& bridge);

 private:
  void deliver(const QString& name, const QString& payload);

  MainThread& main_;
  std::function<void(std::string_view)> observe_;
  std::vector<QPointer<PageBridge>> pages_;  // main thread only
};

}  // namespace norvel::shell
