#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "async/limits.hpp"
#include "platform/process_run.hpp"
#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

struct GsettingsTools {
  // A bare name is looked up in PATH.
  std::filesystem::path gsettings = "gsettings";
  // For each single run of the tool.
  std::chrono::milliseconds call_limit = limits::kBlockingPlatformStep;
};

// The GNOME proxy settings (org.gnome.system.proxy), which GIO, libproxy,
// Qt and the common browsers read, written through the gsettings tool.
class GnomeSystemProxy final : public SystemProxy {
 public:
  explicit GnomeSystemProxy(GsettingsTools tools = {});

  Status set(const std::string& host, std::uint16_t port) override;
  Status clear() override;
  Result<std::optional<ProxyEndpoint>> current() override;
  std::string_view backend_name() const override { return "gsettings"; }

 private:
  Result<ProcessOutput> run(const std::vector<std::string>& args) const;
  Result<std::string> get(const std::string& schema, const std::string& key) const;

  GsettingsTools tools_;
};

}  // namespace norvel::platform::linux_desktop
