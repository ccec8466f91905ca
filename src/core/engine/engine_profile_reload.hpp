#pragma once

#include <filesystem>
#include <string>

#include "core/engine/sidecar_handle.hpp"
#include "state/app_error.hpp"

namespace norvel {

// Rebuilds the running engine's profile from the cached subscription with
// the engine's own ports and secret, and writes it over the profile file the
// engine was started with, ready for the engine to reload. The raw
// subscription would move or close the proxy port the system proxy points
// at and drop the selector group. Blocks; run it on the blocking pool.
// Errors: Internal "subscription.yaml not present", "read subscription.yaml: …",
// the profile build's errors, Io from the write.
Status rewrite_engine_profile(const Sidecar& engine, const std::filesystem::path& subscription,
                              std::string log_level);

}  // namespace norvel
