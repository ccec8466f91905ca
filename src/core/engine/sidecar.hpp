#pragma once

// The engine supervisor as its callers use it: starting an engine, the
// handle of a running one and stopping it, and collecting its logs.
#include "core/engine/engine_launch.hpp"
#include "core/engine/engine_logs.hpp"
#include "core/engine/sidecar_handle.hpp"
