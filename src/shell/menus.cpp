/*
 * Builds the menu bar and routes its actions to the two callbacks it is given. Edit entries share
 * one helper, while Quit also gets an object name, by which adopt_menu_shortcuts later finds it in
 * the finished bar. Off macOS, each window has to adopt Quit for its shortcut to act.
 */
#include "shell/menus.hpp"

#include <QAction>
#include <QApplication>
#include <QMenu>

namespace norvel::shell {

namespace {

void add_edit_action(QMenu& menu, const QString& text, QKeySequence::StandardKey key,
                     const std::function<void(EditAction)>& edit, EditAction action) {
  auto* item = menu.addAction(text);
  item->setShortcut(key);
  item->setShortcutContext(Qt::WindowShortcut);
  // Each action keeps its own copy of the callback, so the caller's function may go away. An empty
  // one makes the entry do nothing.
  QObject::connect(item, &QAction::triggered, [edit, action] {
    if (edit) edit(action);
  });
}

}  // namespace

std::unique_ptr<QMenuBar> build_standard_menus(std::function<void()> quit,
                                               std::function<void(EditAction)> on_edit) {
  auto bar = std::make_unique<QMenuBar>();
  auto* app_menu = bar->addMenu(QStringLiteral("NorvelVPN"));
  auto* quit_item = app_menu->addAction(QStringLiteral("退出NorvelVPN"));
  // On macOS this role moves the item into the system's application menu.
  quit_item->setMenuRole(QAction::QuitRole);
  quit_item->setShortcut(QKeySequence::Quit);
  quit_item->setShortcutContext(Qt::WindowShortcut);
  quit_item->setObjectName(QStringLiteral("quit"));
  // Unlike the edit callback, quit is called without a check, so it must not be empty.
  QObject::connect(quit_item, &QAction::triggered, [quit = std::move(quit)] { quit(); });

  bar->addMenu(QStringLiteral("File"));
  auto* edit = bar->addMenu(QStringLiteral("Edit"));
  add_edit_action(*edit, QStringLiteral("Undo"), QKeySequence::Undo, on_edit, EditAction::Undo);
  add_edit_action(*edit, QStringLiteral("Redo"), QKeySequence::Redo, on_edit, EditAction::Redo);
  edit->addSeparator();
  add_edit_action(*edit, QStringLiteral("Cut"), QKeySequence::Cut, on_edit, EditAction::Cut);
  add_edit_action(*edit, QStringLiteral("Copy"), QKeySequence::Copy, on_edit, EditAction::Copy);
  add_edit_action(*edit, QStringLiteral("Paste"), QKeySequence::Paste, on_edit, EditAction::Paste);
  add_edit_action(*edit, QStringLiteral("Select All"), QKeySequence::SelectAll, on_edit,
                  EditAction::SelectAll);
  bar->addMenu(QStringLiteral("View"));
  auto* window = bar->addMenu(QStringLiteral("Window"));
  auto* minimize = window->addAction(QStringLiteral("Minimize"));
  QObject::connect(minimize, &QAction::triggered, [] {
    if (auto* active = QApplication::activeWindow()) active->showMinimized();
  });
  bar->addMenu(QStringLiteral("Help"));
  return bar;
}

// The action still belongs to the menu bar after a window adopts it, so the bar must live as long
// as the shortcut is wanted.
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
