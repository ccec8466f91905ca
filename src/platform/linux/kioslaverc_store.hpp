#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "async/limits.hpp"
#include "platform/system_proxy.hpp"

namespace norvel::platform::linux_desktop {

// The programs that read and write KDE's settings and announce a change;
// tests point these at stand-ins.
struct KdeProxyTools {
  std::filesystem::path kwriteconfig = "kwriteconfig6";
  std::filesystem::path kreadconfig = "kreadconfig6";
  std::filesystem::path dbus_send = "dbus-send";
  // For each single run of a tool.
  std::chrono::milliseconds call_limit = limits::kBlockingPlatformStep;
};

// The config tools of one KDE generation (5 or 6), looked up in PATH.
KdeProxyTools kde_proxy_tools(int generation);

// The kioslaverc keys of the proxies this program points at its engine, and
// the scheme each entry carries (KDE's settings page gives HTTPS "http").
inline constexpr std::array<std::string_view, 3> kKioProxyKeys = {"httpProxy", "httpsProxy",
                                                                  "socksProxy"};
inline constexpr std::array<std::string_view, 3> kKioProxySchemes = {"http", "http", "socks"};

// ProxyType values: what KIO does with the entries.
inline constexpr std::string_view kKioNoProxy = "0";
inline constexpr std::string_view kKioManualProxy = "1";

// The "Proxy Settings" group of kioslaverc as KDE's applications see it.
struct KioProxySettings {
  std::string type;                                       // ProxyType; empty reads as "0"
  std::array<std::string, kKioProxyKeys.size()> entries;  // in kKioProxyKeys order
  std::string ftp_entry;                                  // ftpProxy: the user's, never written
  std::string no_proxy_for;                               // NoProxyFor
  std::string reversed_exception;                         // ReversedException
};

// kioslaverc's "Proxy Settings" group through the desktop's own config
// tools, so KConfig's rules (the user's file over the system's, locked
// keys, escaping) apply as to every KDE program.
class KioslavercStore {
 public:
  explicit KioslavercStore(KdeProxyTools tools);

  Result<KioProxySettings> read() const;
  Result<std::string> read(std::string_view key) const;
  // The tool exits 0 even when KConfig could not save the file: read the
  // value back to know.
  Status write(std::string_view key, std::string_view value) const;
  // Tells running KIO programs to read the settings again (the signal
  // KDE's proxy settings page sends).
  Status announce_change() const;

 private:
  // The tool's standard output; `subject` names the call in errors.
  Result<std::string> run(const std::filesystem::path& tool, const std::vector<std::string>& args,
                          std::string_view subject) const;

  KdeProxyTools tools_;
};

}  // namespace norvel::platform::linux_desktop
