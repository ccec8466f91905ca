#pragma once

#include <QWidget>

namespace norvel::window {

// macOS: the title bar becomes transparent with the page drawn underneath it,
// so the page's own title strip is the drag area, and the close, minimise and
// zoom buttons sit 14 logical pixels from the left and from the top. Other
// systems keep their usual frame.
void use_transparent_title_bar(QWidget& window);

}  // namespace norvel::window
