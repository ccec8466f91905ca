#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "async/limits.hpp"
#include "core/engine/sidecar_handle.hpp"
#include "state/app_error.hpp"

namespace norvel {

struct SidecarLaunch {
  std::filesystem::path program;
  std::filesystem::path work_dir;
  std::string subscription;
  std::string log_level = "info";
  std::chrono::milliseconds readiness_limit = limits::kEngineReadiness;
  std::chrono::milliseconds probe_timeout = limits::kEngineReadinessProbe;
  std::chrono::milliseconds probe_pause = limits::kEngineReadinessPause;
  // The whole readiness wait when the engine says it is downloading geo data.
  std::chrono::milliseconds download_limit = limits::kEngineGeoDownload;
  // After the controller answers: the wait for the mixed port to serve, and
  // for HTTP providers to load.
  std::chrono::milliseconds listen_limit = limits::kEngineListen;
  std::chrono::milliseconds providers_limit = limits::kEngineProviders;
  // Told how much longer from now the start may take, when a geo download
  // makes it outlast its usual limit.
  std::function<void(std::chrono::milliseconds)> extend_deadline;
  // Shipped geo databases, copied into the work folder before a start.
  std::optional<std::filesystem::path> geo_dir;
  // The operator's geo mirror for the profile's download addresses.
  std::string geo_mirror;
  // Where ports come from; pick_port unless a test needs to stage a race.
  // Called on the blocking pool.
  std::function<Result<std::uint16_t>()> port_picker;
  // Where the document check, the profile builds, file writes and spawns
  // run, so the workers never wait on them. Without a pool they run on the
  // calling thread.
  boost::asio::thread_pool* blocking_pool = nullptr;
  // Set by the caller once it has given the start up (cancelled, timed
  // out): from then on no engine is spawned, not even by a spawn step
  // already queued on the pool.
  std::shared_ptr<const std::atomic<bool>> abandoned;
};

inline constexpr int kSpawnAttempts = 3;

// The engine's work folder under the data directory.
std::filesystem::path engine_work_dir(const std::filesystem::path& data_dir);

// 32 bytes from a strong random source, as 64 lowercase hex characters.
Result<std::string> random_secret();

// The engine program shipped beside the application: binaries/<name> in the
// resource folder. When that folder could not be resolved, logs a warning
// and falls back to the bare name, looked up in PATH.
std::filesystem::path engine_program(const Result<std::filesystem::path>& resource_dir);

// Checks the document and installs shipped geo data once, then up to three
// attempts with fresh ports and secret: write the profile, spawn, wait for
// the controller (longer while the engine fetches geo data), confirm the
// engine serves the chosen mixed port and let its HTTP providers load. A
// profile the engine refuses is not tried again: the error carries the
// engine's reason.
boost::asio::awaitable<Result<SidecarPtr>> start_sidecar(SidecarLaunch launch);

}  // namespace norvel
