#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

#include "persistence/settings.hpp"
#include "state/app_error.hpp"
#include "state/connection_state.hpp"

namespace norvel {

struct CredentialCache {
  std::optional<std::string> token;
  std::optional<std::string> subscribe_url;
};

struct NodeEndpoint {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const NodeEndpoint&, const NodeEndpoint&) = default;
};

struct WindowFlags {
  std::atomic<bool> silent_startup{false};
  std::atomic<bool> should_show_main{false};
  std::atomic<bool> renderer_ready{false};
  std::atomic<bool> renderer_timeout_fired{false};

  // Only one actor may handle a renderer time-out per window instance.
  bool claim_renderer_timeout() {
    bool expected = false;
    return renderer_timeout_fired.compare_exchange_strong(expected, true);
  }
};

// The one shared state object of the process. Each group has its own lock;
// readers get copies, and no lock is held across a wait or while another
// group's lock is taken. The settings save is the only work done under a lock.
class AppState {
 public:
  explicit AppState(AppSettings settings = {}) : settings_(std::move(settings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  CredentialCache credentials() const;
  // A sign-in or sign-out: the whole cache is replaced and a new account
  // generation begins.
  void set_credentials(CredentialCache credentials);
  // Changes the cache of the same account in one holding of its lock.
  void set_subscribe_url(std::string url);
  std::optional<std::string> token() const;
  // Changes with every sign-in and sign-out. Work begun for one account
  // (a download) checks it before leaving anything behind.
  std::uint64_t account_generation() const;

  // Replaces the snapshot only while it is in `expected`, in one holding of
  // its lock; true when it did.
  bool replace_snapshot_if(ConnectionState expected, ConnectionSnapshot next);

  ConnectionSnapshot snapshot() const;
  // Replaces the snapshot without any side effect; callers announce it.
  void store_snapshot(ConnectionSnapshot snapshot);
  // Changes node and delay only, keeping the state (a manual node switch).
  void store_current_node(std::optional<std::string> node, std::optional<std::uint32_t> delay_ms);

  AppSettings settings() const;
  // Runs `change` on a copy of the record under the write lock and hands it
  // to `persist` (the save) before the lock is released, so two writers
  // never interleave change and save and the file always ends as the last
  // record applied. The record takes the change only when `persist`
  // succeeded: memory never says what the file does not.
  template <class Change, class Persist>
  Status update_settings(Change&& change, Persist&& persist) {
    std::unique_lock lock(settings_mutex_);
    AppSettings next = settings_;
    change(next);
    Status saved = persist(std::as_const(next));
    if (saved) settings_ = std::move(next);
    return saved;
  }

  std::optional<NodeEndpoint> node_endpoint(const std::string& name) const;
  void set_node_endpoints(std::map<std::string, NodeEndpoint> endpoints);
  std::map<std::string, NodeEndpoint> node_endpoints() const;

  bool helper_missing() const;
  void set_helper_missing(bool missing);

  WindowFlags& window_flags() noexcept { return window_flags_; }

 private:
  mutable std::shared_mutex credentials_mutex_;
  CredentialCache credentials_;
  std::uint64_t account_generation_ = 0;

  mutable std::shared_mutex snapshot_mutex_;
  ConnectionSnapshot snapshot_;

  mutable std::shared_mutex settings_mutex_;
  AppSettings settings_;

  mutable std::mutex endpoints_mutex_;
  std::map<std::string, NodeEndpoint> node_endpoints_;

  mutable std::mutex helper_mutex_;
  bool helper_missing_ = true;

  WindowFlags window_flags_;
};

class AppHandle;

// The only way the engine changes the connection state: replace every
// field, announce the new snapshot to every page, then rebuild the tray.
void set_connection_state(AppState& state, const AppHandle& app, ConnectionState next,
                          std::optional<std::string> node = std::nullopt,
                          std::optional<std::uint32_t> delay_ms = std::nullopt,
                          std::optional<std::uint16_t> manual_proxy_port = std::nullopt);

}  // namespace norvel
