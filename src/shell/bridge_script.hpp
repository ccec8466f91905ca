#pragma once

#include <QString>
#include <string>
#include <vector>

namespace norvel::shell {

// What the injected bridge is told about this program.
struct BridgeConfig {
  std::string platform;  // "linux" / "macos"
  std::vector<std::string> service_bases;
};

// The script every page gets at document creation: QWebChannel's client and
// the bridge built on it. Empty when qwebchannel.js cannot be read.
QString bridge_script_source(const BridgeConfig& config);

}  // namespace norvel::shell
