#include "lib/dock_reopen.hpp"

namespace norvel::lib {

#ifndef __APPLE__
// No dock: nothing to hook.
void on_dock_reopen(std::function<void(bool)>) {}
#endif

}  // namespace norvel::lib
