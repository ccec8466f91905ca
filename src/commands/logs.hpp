#pragma once

#include "commands/context.hpp"

// The page's start-up milestones in the boot log. The engine's log stream
// comes with the connection engine.
namespace norvel::commands::logs {

// Runs on the calling thread: a mark must land before the page goes on.
Result<Json> boot_log(const CommandEnv& env, const Args& args);

}  // namespace norvel::commands::logs
