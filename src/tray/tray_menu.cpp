/*
 * Turns a TrayModel into live QMenu entries in one walk over its items. `target` is the menu that
 * receives the next entry: the top level, or the submenu opened by the last begin marker until its
 * end marker. Choosing an entry calls the activate callback with that item's id.
 */
#include "tray/tray_menu.hpp"

namespace norvel::tray {

TrayMenu::TrayMenu(Activate activate) : activate_(std::move(activate)) {}

void TrayMenu::fill(const TrayModel& model) {
  // The top level's own actions are deleted; a submenu's entry belongs to
  // the submenu and is only taken out.
  menu_->clear();
  std::size_t next_submenu = 0;
  QMenu* target = menu_.get();
  for (const auto& item : model.items) {
    switch (item.kind) {
      case TrayItem::Kind::Separator:
        target->addSeparator();
        break;
      case TrayItem::Kind::SubmenuBegin: {
        // The n-th submenu of a model reuses the n-th QMenu, so a new one is made only when a
        // model has more submenus than earlier ones had.
        if (next_submenu == submenus_.size()) submenus_.push_back(std::make_unique<QMenu>());
        target = submenus_[next_submenu++].get();
        target->clear();
        target->setTitle(QString::fromStdString(item.label));
        menu_->addMenu(target);
        break;
      }
      case TrayItem::Kind::SubmenuEnd:
        target = menu_.get();
        break;
      case TrayItem::Kind::Action: {
        auto* action = target->addAction(QString::fromStdString(item.label));
        action->setObjectName(QString::fromStdString(item.id));
        action->setEnabled(item.enabled);
        QObject::connect(action, &QAction::triggered, action,
                         [activate = activate_, id = item.id] { activate(id); });
        break;
      }
    }
  }
}

}  // namespace norvel::tray
