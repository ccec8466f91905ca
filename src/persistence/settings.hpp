#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/expected.hpp"

namespace norvel {

enum class ProxyMode : std::uint8_t { SystemProxy = 0, Tun = 1 };
enum class CloseBehavior : std::uint8_t { MinimizeToTray = 0, QuitApp = 1 };
enum class UpdateCheckFrequency : std::uint8_t {
  OnEachStart = 0,
  Daily = 1,
  Weekly = 2,
  Never = 3
};
enum class EngineLogLevel : std::uint8_t { Error = 0, Warning = 1, Info = 2 };

// Stored (snake_case) names of the enumerations.
std::string_view to_string(ProxyMode value) noexcept;
std::string_view to_string(CloseBehavior value) noexcept;
std::string_view to_string(UpdateCheckFrequency value) noexcept;
std::string_view to_string(EngineLogLevel value) noexcept;
std::optional<ProxyMode> parse_proxy_mode(std::string_view text) noexcept;
std::optional<CloseBehavior> parse_close_behavior(std::string_view text) noexcept;
// How the engine's log lines name the mode: "SystemProxy" / "Tun".
std::string_view proxy_mode_log_name(ProxyMode value) noexcept;

struct AppSettings {
  ProxyMode mode = ProxyMode::SystemProxy;
  bool auto_start = true;
  bool auto_connect_on_start = true;
  CloseBehavior close_behavior = CloseBehavior::MinimizeToTray;
  bool auto_reconnect_on_network_change = true;
  bool auto_reconnect_on_wake = true;
  UpdateCheckFrequency update_check_frequency = UpdateCheckFrequency::OnEachStart;
  bool notify_on_connect = true;
  bool notify_on_plan_expiring = true;
  bool notify_on_app_update = true;
  EngineLogLevel log_level = EngineLogLevel::Info;
  bool onboarding_completed = false;
  bool close_behavior_chosen = false;

  friend bool operator==(const AppSettings&, const AppSettings&) = default;
};

// The record as the page and config.json see it, keys in file order.
nlohmann::ordered_json settings_json(const AppSettings& settings);
// config.json's exact text: two-space indent, no line end after the brace.
std::string serialize_settings(const AppSettings& settings);

// Reads config.json's text. Missing keys take their defaults and unknown keys
// are ignored; a duplicate key, text after the object, a wrong type or an
// unknown enumeration value is an error (the parser's message).
Expected<AppSettings, std::string> parse_settings(std::string_view text);
// The same rules for a record that arrives as JSON (from the page).
Expected<AppSettings, std::string> settings_from_json(const nlohmann::json& object);

}  // namespace norvel
