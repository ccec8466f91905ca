#include "shell/menus.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QWebEngineView>

namespace norvel::shell {

namespace {

// Runs a page action of whichever web view has the focus.
void trigger_in_focused_view(QWebEnginePage::WebAction action) {
  for (auto* widget = QApplication::focusWidget(); widget; widget = widget->parentWidget()) {
    if (auto* view = qobject_cast<QWebEngineView*>(widget)) {
      view->triggerPageAction(action);
      return;
    }
  }
}

void add_edit_action(QMenu& menu, const QString& text, QKeySequence::StandardKey key,
                     QWebEnginePage::WebAction action) {
  auto* item = menu.addAction(text);
  item->setShortcut(key);
  item->setShortcutContext(Qt::WindowShortcut);
  QObject::connect(item, &QAction::triggered, [action] { trigger_in_focused_view(action); });
}

}  // namespace

std::unique_ptr<QMenuBar> build_standard_menus(std::function<void()> quit) {
  auto bar = std::make_unique<QMenuBar>();
  auto* app_menu = bar->addMenu(QStringLiteral("NorvelVPN"));
  auto* quit_item = app_menu->addAction(QStringLiteral("退出NorvelVPN"));
  quit_item->setMenuRole(QAction::QuitRole);
  quit_item->setShortcut(QKeySequence::Quit);
  quit_item->setShortcutContext(Qt::WindowShortcut);
  quit_item->setObjectName(QStringLiteral("quit"));
  QObject::connect(quit_item, &QAction::triggered, [quit = std::move(quit)] { quit(); });

  bar->addMenu(QStringLiteral("File"));
  auto* edit = bar->addMenu(QStringLiteral("Edit"));
  add_edit_action(*edit, QStringLiteral("Undo"), QKeySequence::Undo, QWebEnginePage::Undo);
  add_edit_action(*edit, QStringLiteral("Redo"), QKeySequence::Redo, QWebEnginePage::Redo);
  edit->addSeparator();
  add_edit_action(*edit, QStringLiteral("Cut"), QKeySequence::Cut, QWebEnginePage::Cut);
  add_edit_action(*edit, QStringLiteral("Copy"), QKeySequence::Copy, QWebEnginePage::Copy);
  add_edit_action(*edit, QStringLiteral("Paste"), QKeySequence::Paste, QWebEnginePage::Paste);
  add_edit_action(*edit, QStringLiteral("Select All"), QKeySequence::SelectAll,
                  QWebEnginePage::SelectAll);
  bar->addMenu(QStringLiteral("View"));
  auto* window = bar->addMenu(QStringLiteral("Window"));
  auto* minimize = window->addAction(QStringLiteral("Minimize"));
  QObject::connect(minimize, &QAction::triggered, [] {
    if (auto* active = QApplication::activeWindow()) active->showMinimized();
  });
  bar->addMenu(QStringLiteral("Help"));
  return bar;
}

void adopt_menu_shortcuts(QWidget& window, const QMenuBar& menus) {
#ifdef __APPLE__
  static_cast<void>(window);
  static_cast<void>(menus);
#else
  // Only Quit: the web view already handles the edit keys itself.
  if (auto* quit = menus.findChild<QAction*>(QStringLiteral("quit"))) window.addAction(quit);
#endif
}

}  // namespace norvel::shell
