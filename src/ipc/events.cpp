/*
 * Turns state changes of the core into named JSON events for the pages. The payload builders only
 * shape the objects; the emit helpers pair a body with its event name and hand it to emit_event,
 * the one place here that serializes and broadcasts. Nothing in between is stored or queued, so an
 * event sent while the AppHandle has no broadcaster is gone for good.
 */
#include "ipc/events.hpp"

#include "boot_log/log.hpp"

namespace norvel {

namespace {
const Logger kLog{"ipc::events"};

// The key stays in the object with null when there is no value, so a page can tell an unknown
// delay from a delay of 0.
nlohmann::ordered_json optional_json(const std::optional<std::uint32_t>& value) {
  return value ? nlohmann::ordered_json(*value) : nlohmann::ordered_json(nullptr);
}
}  // namespace

std::string_view network_kind_name(NetworkKind kind) noexcept {
  switch (kind) {
    case NetworkKind::Wifi:
      return "wifi";
    case NetworkKind::Ethernet:
      return "ethernet";
    case NetworkKind::Cellular:
      return "cellular";
    case NetworkKind::Other:
      return "other";
    case NetworkKind::Offline:
      return "offline";
  }
  // Only a number outside 0 to 4 cast to NetworkKind gets here. With no default label in the
  // switch, this line is what keeps such a value from running off the end of the function.
  return "other";
}

namespace payload {
Json traffic(std::uint64_t up, std::uint64_t down) {
  Json out;
  out["up"] = up;
  out["down"] = down;
  return out;
}
Json mihomo_log(std::string_view kind, std::string_view text, std::uint64_t ts_ms) {
  Json out;
  out["kind"] = kind;
  out["payload"] = text;
  out["ts"] = ts_ms;
  return out;
}
Json node_changed(std::string_view name, std::optional<std::uint32_t> delay_ms) {
  Json out;
  out["name"] = name;
  out["delayMs"] = optional_json(delay_ms);
  return out;
}
Json network_changed(bool online, NetworkKind kind) {
  Json out;
  out["online"] = online;
  out["kind"] = network_kind_name(kind);
  return out;
}
Json download_progress(std::string_view source_name, std::uint64_t downloaded,
                       std::uint64_t total) {
  Json out;
  out["sourceName"] = source_name;
  out["downloaded"] = downloaded;
  out["total"] = total;
  return out;
}
Json token_invalidated(std::string_view reason) {
  Json out;
  out["reason"] = reason;
  return out;
}
Json window_stack(bool login_open, bool onboarding_open) {
  Json out;
  out["loginOpen"] = login_open;
  out["onboardingOpen"] = onboarding_open;
  return out;
}
Json navigate(std::string_view path) {
  Json out;
  out["path"] = path;
  return out;
}
// A default-constructed Json would dump as "null"; an explicit object dumps as "{}".
Json empty() {
  return Json::object();
}
}  // namespace payload

void emit_event(const AppHandle& app, std::string_view name, const nlohmann::ordered_json& body) {
  auto broadcaster = app.broadcaster();
  if (!broadcaster) return;  // no shell yet: nobody could receive it
  std::optional<std::string> error;
  try {
    // dump() throws on text that is not valid UTF-8. The catch turns that into the same warning as
    // a failed broadcast, so one bad string costs its event and nothing more.
    error = broadcaster->broadcast(name, body.dump());
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (error) {
    kLog.warn("failed to emit event", {{"event", std::string(name)}, {"err", *error}});
  }
}

void emit_connection_state(const AppHandle& app, const ConnectionSnapshot& snapshot) {
  emit_event(app, event::kConnectionStateChanged, snapshot_json(snapshot));
}

void emit_window_stack(const AppHandle& app, std::optional<bool> login_open,
                       std::optional<bool> onboarding_open) {
  auto windows = app.windows();
  // Without a window host both windows count as closed.
  auto exists = [&](std::string_view label) { return windows && windows->window_exists(label); };
  // Each flag is settled on its own: emit_window_stack(app, false) sends loginOpen as false
  // without asking the host, while onboardingOpen still comes from window_exists.
  bool login = login_open ? *login_open : exists("login");
  bool onboarding = onboarding_open ? *onboarding_open : exists("onboarding");
  emit_event(app, event::kWindowStackChanged, payload::window_stack(login, onboarding));
}

void emit_navigate(const AppHandle& app, std::string_view path) {
  emit_event(app, event::kNavigate, payload::navigate(path));
}

void emit_download_progress(const AppHandle& app, std::string_view source_name,
                            std::uint64_t downloaded, std::uint64_t total) {
  emit_event(app, event::kUpdateDownloadProgress,
             payload::download_progress(source_name, downloaded, total));
}

}  // namespace norvel
