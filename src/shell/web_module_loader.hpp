#pragma once

#include <QPluginLoader>
#include <filesystem>
#include <functional>
#include <memory>

#include "shell/web_module.hpp"
#include "state/app_error.hpp"

namespace norvel::shell {

// The web module's file: beside the executable (macOS: the bundle's PlugIns).
std::filesystem::path default_web_module_path();

// Loads the web module the first time a window is needed. Main thread only.
// The library stays loaded until the process ends: the engine cannot be
// unloaded safely.
class WebModuleLoader {
 public:
  // `bridge_script` runs once the library is in: the script is built from
  // resources the engine brings along.
  WebModuleLoader(std::filesystem::path module_path, std::filesystem::path storage_dir,
                  std::function<QString()> bridge_script);
  WebModuleLoader(const WebModuleLoader&) = delete;
  WebModuleLoader& operator=(const WebModuleLoader&) = delete;
  ~WebModuleLoader();

  // The module, loading it on first use; the loader's error otherwise.
  Result<WebModule*> module();
  // The module when it has been loaded, without loading it.
  WebModule* loaded() const { return module_.get(); }
  // Once no page window is left: see WebModule::release_profile.
  void release_profile();

 private:
  std::filesystem::path module_path_;
  std::filesystem::path storage_dir_;
  std::function<QString()> bridge_script_;
  std::unique_ptr<WebModuleHost> host_;
  std::unique_ptr<QPluginLoader> loader_;
  std::unique_ptr<WebModule> module_;
};

}  // namespace norvel::shell
