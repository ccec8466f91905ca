#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace norvel::testing {

// The engine stand-in (a Node.js program) from the source tree.
inline std::filesystem::path engine_standin() {
  return std::filesystem::path(NORVEL_SOURCE_DIR) / "testing/stand-ins/engine/mihomo";
}

// How long tests that are not about readiness wait for the stand-in's
// controller: it is a Node.js program, and with several copies starting on a
// loaded two-core machine its start-up alone can pass the engine's own limit.
inline constexpr std::chrono::milliseconds kStandinReadiness{30000};

// A small subscription the stand-in accepts.
inline std::string tiny_subscription(int port = 9) {
  return "proxies:\n"
         "  - {name: \"香港 01\", type: ss, server: 127.0.0.1, port: " +
         std::to_string(port) +
         ", cipher: aes-128-gcm, password: \"0123\"}\n"
         "  - {name: JP, type: trojan, server: 127.0.0.1, port: 9, password: x}\n"
         "proxy-groups:\n"
         "  - {name: Auto, type: select, proxies: [\"香港 01\", JP]}\n"
         "rules:\n"
         "  - MATCH,Auto\n";
}

}  // namespace norvel::testing
