/*
 * Guards the process's shared values and announces connection changes. Getters copy a value out
 * under its group's lock, and setters swap or edit it under the same lock. set_connection_state()
 * sits on top: it stores a snapshot, then tells the pages and the tray.
 */
#include "state/app_state.hpp"

#include "ipc/app_handle.hpp"
#include "ipc/events.hpp"

namespace norvel {

// Token and URL are copied under one lock, so they belong together, which two separate reads would
// not ensure.
CredentialCache AppState::credentials() const {
  std::shared_lock lock(credentials_mutex_);
  return credentials_;
}

void AppState::set_credentials(CredentialCache credentials) {
  std::unique_lock lock(credentials_mutex_);
  credentials_ = std::move(credentials);
  // Raised in the same holding of the lock as the swap, and also when the new credentials equal
  // the old ones.
  ++account_generation_;
}

void AppState::set_subscribe_url(std::string url) {
  std::unique_lock lock(credentials_mutex_);
  // The generation stays as it is, so work that compares it still counts as the same account.
  credentials_.subscribe_url = std::move(url);
}

std::uint64_t AppState::account_generation() const {
  std::shared_lock lock(credentials_mutex_);
  return account_generation_;
}

std::optional<std::string> AppState::token() const {
  std::shared_lock lock(credentials_mutex_);
  return credentials_.token;
}

ConnectionSnapshot AppState::snapshot() const {
  std::shared_lock lock(snapshot_mutex_);
  return snapshot_;
}

void AppState::store_snapshot(ConnectionSnapshot snapshot) {
  std::unique_lock lock(snapshot_mutex_);
  snapshot_ = std::move(snapshot);
}

bool AppState::replace_snapshot_if(ConnectionState expected, ConnectionSnapshot next) {
  std::unique_lock lock(snapshot_mutex_);
  // Compares the state only, not node or port. Test and swap share one lock; with snapshot()
  // followed by store_snapshot() another thread could change the state in between.
  if (snapshot_.state != expected) return false;
  snapshot_ = std::move(next);
  return true;
}

void AppState::store_current_node(std::optional<std::string> node,
                                  std::optional<std::uint32_t> delay_ms) {
  std::unique_lock lock(snapshot_mutex_);
  // Both fields are overwritten, so nullopt clears them.
  snapshot_.current_node = std::move(node);
  snapshot_.current_delay_ms = delay_ms;
}

AppSettings AppState::settings() const {
  std::shared_lock lock(settings_mutex_);
  return settings_;
}

std::optional<NodeEndpoint> AppState::node_endpoint(const std::string& name) const {
  std::lock_guard lock(endpoints_mutex_);
  auto it = node_endpoints_.find(name);
  if (it == node_endpoints_.end()) return std::nullopt;
  // Copied while the lock is held, since set_node_endpoints() may replace the map right after.
  return it->second;
}

void AppState::set_node_endpoints(std::map<std::string, NodeEndpoint> endpoints) {
  std::lock_guard lock(endpoints_mutex_);
  node_endpoints_ = std::move(endpoints);
}

std::map<std::string, NodeEndpoint> AppState::node_endpoints() const {
  std::lock_guard lock(endpoints_mutex_);
  return node_endpoints_;
}

bool AppState::helper_missing() const {
  std::lock_guard lock(helper_mutex_);
  return helper_missing_;
}

void AppState::set_helper_missing(bool missing) {
  std::lock_guard lock(helper_mutex_);
  helper_missing_ = missing;
}

void set_connection_state(AppState& state, const AppHandle& app, ConnectionState next,
                          std::optional<std::string> node, std::optional<std::uint32_t> delay_ms,
                          std::optional<std::uint16_t> manual_proxy_port) {
  ConnectionSnapshot snapshot{next, std::move(node), delay_ms, manual_proxy_port};
  // Stored before it is announced, so whoever reads the state in response finds the new one.
  // Arguments left out clear their fields.
  state.store_snapshot(snapshot);
  emit_connection_state(app, snapshot);
  app.rebuild_tray();
}

}  // namespace norvel
