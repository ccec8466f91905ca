#pragma once

#include <functional>

namespace norvel::lib {

// macOS: runs `on_reopen` (main thread) with whether any window is visible
// each time the user opens the running program again: a click on its dock
// icon, or opening it from the Finder while it runs. This is AppKit's
// applicationShouldHandleReopen:hasVisibleWindows:, which a hidden app gets
// and window activation does not give. Call once, after the application
// object exists. Elsewhere nothing happens.
void on_dock_reopen(std::function<void(bool has_visible_windows)> on_reopen);

}  // namespace norvel::lib
