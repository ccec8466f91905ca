#pragma once

#include <QWebEngineProfile>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "shell/app_scheme.hpp"

namespace norvel::shell {

// What the injected bridge is told about this program.
struct BridgeConfig {
  std::string platform;  // "linux" / "macos"
  std::vector<std::string> service_bases;
};

// The script every page gets at document creation: QWebChannel's client and
// the bridge built on it. Empty when qwebchannel.js cannot be read.
QString bridge_script_source(const BridgeConfig& config);

// The web engine's profile, created on first use so that a tray-only run
// never starts the engine. Page storage lives in `storage_dir`.
class WebProfile {
 public:
  WebProfile(std::filesystem::path storage_dir, BridgeConfig config);
  WebProfile(const WebProfile&) = delete;
  WebProfile& operator=(const WebProfile&) = delete;
  ~WebProfile();

  QWebEngineProfile* get();
  bool started() const { return static_cast<bool>(profile_); }

 private:
  std::filesystem::path storage_dir_;
  BridgeConfig config_;
  std::unique_ptr<AppSchemeHandler> scheme_handler_;
  std::unique_ptr<QWebEngineProfile> profile_;
};

}  // namespace norvel::shell
