#pragma once

#include <QMenuBar>
#include <functional>
#include <memory>

#include "shell/web_module.hpp"

namespace norvel::shell {

// The standard application menus (application menu with Quit, Edit, View,
// Window, Help). On macOS the bar is the global menu bar; elsewhere it is not
// shown and only its shortcuts act, through the windows that adopt them.
// `quit` runs when the user chooses Quit, `edit` for the Edit menu's commands.
std::unique_ptr<QMenuBar> build_standard_menus(std::function<void()> quit,
                                               std::function<void(EditAction)> edit);

// Gives a window the menus' shortcuts (Quit, and the edit commands).
void adopt_menu_shortcuts(QWidget& window, const QMenuBar& menus);

}  // namespace norvel::shell
