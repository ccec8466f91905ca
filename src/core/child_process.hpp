#pragma once

// The child-process wrapper lives in platform/; this header keeps the old
// include path and names working for code that has not moved over yet.
#include "platform/child_process.hpp"

namespace norvel {
using platform::ChildProcess;
using platform::ExitStatus;
using platform::SpawnOptions;
}  // namespace norvel
