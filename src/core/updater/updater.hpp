#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "async/limits.hpp"
#include "async/runtime.hpp"
#include "core/updater/updater_download.hpp"
#include "core/updater/updater_info.hpp"
#include "core/updater/updater_service.hpp"
#include "ipc/app_handle.hpp"
#include "platform/url_opener.hpp"

namespace norvel {

// The program that opens a downloaded installer.
#ifdef __APPLE__
inline constexpr const char* kInstallerLauncher = "/usr/bin/open";
#else
inline constexpr const char* kInstallerLauncher = "/usr/bin/xdg-open";
#endif

struct UpdaterOptions {
  UpdateServiceOptions service;
  DownloadLimits download;
  std::filesystem::path launcher = kInstallerLauncher;
  // How long the launched installer gets before the application quits.
  std::chrono::milliseconds quit_pause = limits::kUpdateQuitPause;
};

// Self-update: the version check, the download and verification of an
// installer from its mirrors, its launch, and the event reports to the
// service. One install runs at a time.
class Updater {
 public:
  Updater(AsyncRuntime& async, const AppHandle& app, std::shared_ptr<platform::UrlOpener> browser,
          UpdaterOptions options);

  const UpdaterOptions& options() const { return options_; }

  // The service's record when a newer build exists, nothing otherwise.
  boost::asio::awaitable<Result<std::optional<UpdateInfo>>> check();
  // Brings the installer into the updates folder (the cached one when its
  // digest matches, else from the first mirror that delivers it intact) and
  // starts it. Returns the installer's path once it has been started; the
  // caller then quits the application.
  boost::asio::awaitable<Result<std::filesystem::path>> install(UpdateInfo info);
  // Sends the user to the manual download page (https only).
  boost::asio::awaitable<Status> open_download_site(std::string url);
  // Never fails; waits until the report has been sent or given up.
  boost::asio::awaitable<void> report(UpdateEvent event);

 private:
  boost::asio::awaitable<Result<std::filesystem::path>> install_locked(UpdateInfo info);
  boost::asio::awaitable<Status> download_source(UpdateSource source, std::filesystem::path partial,
                                                 std::uint64_t expected_size);
  boost::asio::awaitable<void> discard(std::filesystem::path partial);
  std::chrono::milliseconds walk_limit() const;
  boost::asio::awaitable<Result<bool>> digest_matches(std::filesystem::path path,
                                                      std::string expected);
  boost::asio::awaitable<Status> launch(std::filesystem::path installer);
  // Reports "install_start" and opens the installer.
  boost::asio::awaitable<Result<std::filesystem::path>> start_installer(
      std::filesystem::path installer);
  // A blocking file or network step on the pool.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F>> on_pool(F fn, std::chrono::milliseconds limit);

  AsyncRuntime& async_;
  const AppHandle& app_;
  std::shared_ptr<platform::UrlOpener> browser_;
  UpdaterOptions options_;
  std::atomic<bool> installing_{false};
};

}  // namespace norvel
