#pragma once

#include <QMenuBar>
#include <functional>
#include <memory>

namespace norvel::shell {

// The standard application menus (application menu with Quit, Edit, View,
// Window, Help). On macOS the bar is the global menu bar; elsewhere it is not
// shown and only its shortcuts act, through the windows that adopt them.
// `quit` runs when the user chooses Quit.
std::unique_ptr<QMenuBar> build_standard_menus(std::function<void()> quit);

// Gives a window the menus' shortcuts (Quit, and the edit commands).
void adopt_menu_shortcuts(QWidget& window, const QMenuBar& menus);

}  // namespace norvel::shell
