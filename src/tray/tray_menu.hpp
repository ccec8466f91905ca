#pragma once

#include <QMenu>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tray/tray_model.hpp"

namespace norvel::tray {

// The tray's menu, filled from a model on every rebuild. Submenus are made
// once and reused, so rebuilds never pile up menus and actions. Main thread.
class TrayMenu {
 public:
  using Activate = std::function<void(const std::string& id)>;

  explicit TrayMenu(Activate activate);

  QMenu& menu() { return *menu_; }
  void fill(const TrayModel& model);

 private:
  Activate activate_;
  std::unique_ptr<QMenu> menu_ = std::make_unique<QMenu>();
  // After menu_, so they go first; each one's entry in menu_ goes with it.
  std::vector<std::unique_ptr<QMenu>> submenus_;
};

}  // namespace norvel::tray
