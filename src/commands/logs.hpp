#pragma once

#include "commands/context.hpp"

// The page's start-up milestones in the boot log. The engine's log stream
// comes with the connection engine.
namespace norvel::commands::logs {

// Runs on the calling thread: a mark must land before the page goes on.
Result<Json> boot_log(const CommandEnv& env, const Args& args);

// The level for the engine's log stream: "info" when none is given. Only the
// engine's own words are accepted; anything else would end up in the
// stream's URL.
Result<std::string> stream_level(const std::optional<std::string>& level);

}  // namespace norvel::commands::logs
