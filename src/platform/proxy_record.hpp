#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/system_proxy.hpp"

namespace norvel::platform {

// What the program pointed the system proxy at. The file exists from just
// before a set until a clean clear, so finding it at start-up means the last
// run ended while connected.
struct ProxyRecord {
  std::string backend;
  std::string host;
  std::uint16_t port = 0;

  friend bool operator==(const ProxyRecord&, const ProxyRecord&) = default;
};

// system-proxy.json in the given data directory.
std::filesystem::path proxy_record_path(const std::filesystem::path& data_dir);
Status save_proxy_record(const std::filesystem::path& data_dir, const ProxyRecord& record);
// Nothing when there is no record; Internal when the file is not a record.
Result<std::optional<ProxyRecord>> load_proxy_record(const std::filesystem::path& data_dir);
// Succeeds when there was no record to remove.
Status remove_proxy_record(const std::filesystem::path& data_dir);

// Writes the record before every set and removes it after every clear that
// succeeded. A record that cannot be written does not stop the set: it is a
// safety net, and the connection matters more.
class RecordingSystemProxy final : public SystemProxy {
 public:
  RecordingSystemProxy(std::unique_ptr<SystemProxy> inner, std::filesystem::path data_dir);

  Status set(const std::string& host, std::uint16_t port) override;
  Status clear() override;
  Result<std::optional<ProxyEndpoint>> current() override { return inner_->current(); }
  Result<bool> clear_left_behind(const ProxyEndpoint& left_behind) override {
    return inner_->clear_left_behind(left_behind);
  }
  std::string_view backend_name() const override { return inner_->backend_name(); }
  bool available() const override { return inner_->available(); }

 private:
  std::unique_ptr<SystemProxy> inner_;
  std::filesystem::path data_dir_;
};

enum class StaleProxyOutcome {
  NoRecord,   // the last run ended cleanly
  Cleared,    // settings still pointing at the dead port were cleared
  LeftAlone,  // nothing points there any more; only the record went
};

// Start-up: when a record says the last run died while connected, clear
// whatever still holds the recorded loopback host and port, whether or not
// it is switched on (see SystemProxy::clear_left_behind). The record is
// removed unless the settings could not be read or cleared, so the next
// start tries again.
Result<StaleProxyOutcome> recover_stale_system_proxy(SystemProxy& proxy,
                                                     const std::filesystem::path& data_dir);

}  // namespace norvel::platform
