/*
 * Leaves the window's frame untouched on systems other than Apple's.
 */
#include "window/title_bar.hpp"

#ifndef __APPLE__
namespace norvel::window {

void use_transparent_title_bar(QWidget&) {}

}  // namespace norvel::window
#endif
