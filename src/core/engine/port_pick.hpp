#pragma once

#include <cstdint>

#include "state/app_error.hpp"

namespace norvel {

// A free TCP port on 127.0.0.1, as the system hands it out. Another program
// may take it before the engine binds it; the start checks for that.
Result<std::uint16_t> pick_port();

}  // namespace norvel
