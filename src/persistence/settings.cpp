/*
 * Converts the settings record to JSON text and back, driven by one table of fields. Each field
 * pairs a JSON key with a reader that checks the type and a writer, and enumerations go through
 * small name tables used in both directions. Text is parsed first, with a watch for repeated keys,
 * and the resulting document then takes the same path as a record that arrives as JSON. Errors
 * travel as plain message strings.
 */
#include "persistence/settings.hpp"

#include <array>
#include <functional>
#include <set>
#include <utility>
#include <vector>

namespace norvel {

namespace {

template <class Enum, std::size_t N>
using NameTable = std::array<std::pair<Enum, std::string_view>, N>;

constexpr NameTable<ProxyMode, 2> kProxyModes{
    {{ProxyMode::SystemProxy, "system_proxy"}, {ProxyMode::Tun, "tun"}}};
constexpr NameTable<CloseBehavior, 2> kCloseBehaviors{
    {{CloseBehavior::MinimizeToTray, "minimize_to_tray"}, {CloseBehavior::QuitApp, "quit_app"}}};
constexpr NameTable<UpdateCheckFrequency, 4> kFrequencies{
    {{UpdateCheckFrequency::OnEachStart, "on_each_start"},
     {UpdateCheckFrequency::Daily, "daily"},
     {UpdateCheckFrequency::Weekly, "weekly"},
     {UpdateCheckFrequency::Never, "never"}}};
constexpr NameTable<EngineLogLevel, 3> kLogLevels{{{EngineLogLevel::Error, "error"},
                                                   {EngineLogLevel::Warning, "warning"},
                                                   {EngineLogLevel::Info, "info"}}};

// Linear search, which suits tables of two to four entries. Also backs the noexcept to_string
// functions, so it must not throw.
template <class Enum, std::size_t N>
std::string_view name_of(const NameTable<Enum, N>& table, Enum value) {
  for (const auto& [member, name] : table) {
    if (member == value) return name;
  }
  // A value outside the table, such as one cast from a stray integer, gets the first entry's name.
  return table[0].second;
}

template <class Enum, std::size_t N>
std::optional<Enum> value_of(const NameTable<Enum, N>& table, std::string_view text) {
  for (const auto& [member, name] : table) {
    if (name == text) return member;
  }
  // The match is exact and case-sensitive: "tun" is found, "Tun" is not.
  return std::nullopt;
}

// Lists the accepted names for an error message; kProxyModes gives `system_proxy`, `tun`.
template <class Enum, std::size_t N>
std::string expected_names(const NameTable<Enum, N>& table) {
  std::string out;
  for (const auto& [member, name] : table) {
    if (!out.empty()) out += ", ";
    out += '`';
    out += name;
    out += '`';
  }
  return out;
}

using Json = nlohmann::json;

// One settings key: how to read it from JSON into the record and write it out.
struct Field {
  std::string_view key;
  // Returns nothing on success and the error message on failure, in which case the record is left
  // as it was.
  std::function<std::optional<std::string>(const Json&, AppSettings&)> read;
  std::function<Json(const AppSettings&)> write;
};

// The member pointer lets one pair of lambdas serve every boolean setting. Numbers and strings are
// not converted: 1 or "true" is a type error.
Field bool_field(std::string_view key, bool AppSettings::*member) {
  return {key,
          [key, member](const Json& value, AppSettings& out) -> std::optional<std::string> {
            if (!value.is_boolean()) {
              return "invalid type for `" + std::string(key) +
                     "`: " + std::string(value.type_name()) + ", expected a boolean";
            }
            out.*member = value.get<bool>();
            return std::nullopt;
          },
          [member](const AppSettings& in) { return Json(in.*member); }};
}

// The lambdas hold the table by reference, so it must outlive the field list; the constexpr tables
// at namespace scope do.
template <class Enum, std::size_t N>
Field enum_field(std::string_view key, Enum AppSettings::*member, const NameTable<Enum, N>& table) {
  return {key,
          [key, member, &table](const Json& value, AppSettings& out) -> std::optional<std::string> {
            if (!value.is_string()) {
              return "invalid type for `" + std::string(key) +
                     "`: " + std::string(value.type_name()) + ", expected a string";
            }
            auto parsed = value_of(table, value.get_ref<const std::string&>());
            if (!parsed) {
              return "unknown variant `" + value.get<std::string>() + "` for `" + std::string(key) +
                     "`, expected one of " + expected_names(table);
            }
            out.*member = *parsed;
            return std::nullopt;
          },
          [member, &table](const AppSettings& in) { return Json(name_of(table, in.*member)); }};
}

// The file's keys in their written order.
const std::vector<Field>& fields() {
  // Built once, on first use. A setting without a row here is neither saved nor loaded, and the
  // order of the rows is the order of the keys in the output.
  static const std::vector<Field> kFields = {
      enum_field("mode", &AppSettings::mode, kProxyModes),
      bool_field("autoStart", &AppSettings::auto_start),
      bool_field("autoConnectOnStart", &AppSettings::auto_connect_on_start),
      enum_field("closeBehavior", &AppSettings::close_behavior, kCloseBehaviors),
      bool_field("autoReconnectOnNetworkChange", &AppSettings::auto_reconnect_on_network_change),
      bool_field("autoReconnectOnWake", &AppSettings::auto_reconnect_on_wake),
      enum_field("updateCheckFrequency", &AppSettings::update_check_frequency, kFrequencies),
      bool_field("notifyOnConnect", &AppSettings::notify_on_connect),
      bool_field("notifyOnPlanExpiring", &AppSettings::notify_on_plan_expiring),
      bool_field("notifyOnAppUpdate", &AppSettings::notify_on_app_update),
      enum_field("logLevel", &AppSettings::log_level, kLogLevels),
      bool_field("onboardingCompleted", &AppSettings::onboarding_completed),
      bool_field("closeBehaviorChosen", &AppSettings::close_behavior_chosen),
  };
  return kFields;
}

}  // namespace

std::string_view to_string(ProxyMode value) noexcept {
  return name_of(kProxyModes, value);
}
std::string_view to_string(CloseBehavior value) noexcept {
  return name_of(kCloseBehaviors, value);
}
std::string_view to_string(UpdateCheckFrequency value) noexcept {
  return name_of(kFrequencies, value);
}
std::string_view to_string(EngineLogLevel value) noexcept {
  return name_of(kLogLevels, value);
}
std::optional<ProxyMode> parse_proxy_mode(std::string_view text) noexcept {
  return value_of(kProxyModes, text);
}
std::optional<CloseBehavior> parse_close_behavior(std::string_view text) noexcept {
  return value_of(kCloseBehaviors, text);
}
std::string_view proxy_mode_log_name(ProxyMode value) noexcept {
  return value == ProxyMode::Tun ? "Tun" : "SystemProxy";
}

// ordered_json keeps insertion order, whereas plain json would sort the keys by name.
nlohmann::ordered_json settings_json(const AppSettings& settings) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& field : fields()) out[std::string(field.key)] = field.write(settings);
  return out;
}

std::string serialize_settings(const AppSettings& settings) {
  return settings_json(settings).dump(2);
}

Expected<AppSettings, std::string> settings_from_json(const Json& object) {
  if (!object.is_object()) {
    return unexpected("invalid type: " + std::string(object.type_name()) + ", expected an object");
  }
  // Starts from the defaults in AppSettings, so an absent key needs no handling of its own.
  AppSettings out;
  for (const auto& field : fields()) {
    auto it = object.find(field.key);
    // Only absence means default: a key that is present with null reaches the reader and fails its
    // type check.
    if (it == object.end()) continue;
    // The first bad field in table order ends the reading, and the partly filled record is
    // dropped.
    if (auto error = field.read(*it, out)) return unexpected(std::move(*error));
  }
  return out;
}

Expected<AppSettings, std::string> parse_settings(std::string_view text) {
  // Duplicate keys are invisible after parsing (the last one wins), so they
  // are caught while parsing: one set of seen keys per open object.
  std::vector<std::set<std::string>> open_objects;
  std::string duplicate;
  // Called by the parser as it goes. The stack grows at each opening brace and shrinks at each
  // closing one, so a key is compared only with keys of its own object: {"a":{"a":1}} passes,
  // while {"a":{"b":1,"b":2}} is refused even though "a" is an unknown setting.
  auto watch = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::object_end:
        open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert() reports false for a key already in the set. With "mode" repeated and then
        // "logLevel" repeated, the message names "mode".
        if (!open_objects.back().insert(parsed.get<std::string>()).second && duplicate.empty()) {
          duplicate = parsed.get<std::string>();
        }
        break;
      default:
        break;
    }
    // Returning false would discard the value from the document.
    return true;
  };
  Json document;
  try {
    // The whole text must be one JSON value: empty input or anything but whitespace after the
    // value throws.
    document = Json::parse(text.begin(), text.end(), watch);
  } catch (const Json::parse_error& e) {
    return unexpected(std::string(e.what()));
  }
  // Checked only after the parse succeeds, so a syntax error takes precedence over a duplicate.
  if (!duplicate.empty()) return unexpected("duplicate field `" + duplicate + "`");
  return settings_from_json(document);
}

}  // namespace norvel
