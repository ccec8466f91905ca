#pragma once

#include <filesystem>

#include "platform/system_proxy.hpp"

namespace norvel {

// Start-up repair after a run that died while connected: stop the engine it
// may have left behind and take the system proxy back from a dead port.
// Failures are logged; start-up goes on regardless.
void recover_after_crash(const std::filesystem::path& engine_program, platform::SystemProxy& proxy);

}  // namespace norvel
