#pragma once

#include "state/app_error.hpp"

namespace norvel {

// Whether the program was connected when its last run ended, however it
// ended (a quit, a crash, the machine shutting down). Kept in
// "last-session.txt" in the data directory as "connected" or "disconnected":
// a connect writes the first, a disconnect the user asked for the second, and
// quitting leaves it alone.
Result<bool> load_ended_connected();
Status save_ended_connected(bool connected);

}  // namespace norvel
