#pragma once

namespace norvel::shell {

// What the web engine reads from the environment when it starts. Written
// first thing in main, while the process has one thread: later, pool
// threads call getenv, and a write then would race them. So it writes
// nothing, and says so, once another thread exists.
[[nodiscard]] bool prepare_web_engine_environment();

}  // namespace norvel::shell
