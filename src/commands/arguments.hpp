#pragma once

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "commands/context.hpp"
#include "state/expected.hpp"

namespace norvel::commands {

// One declared argument of a command: its key in the call's JSON object and
// the type it is converted to.
struct ArgSpec {
  enum class Type {
    Text,          // a string
    OptionalText,  // a string, absent or null
    Flag,          // a boolean
    Choice,        // a string, one of `choices`
    Settings,      // an AppSettings record, by the reading rules of config.json
    UpdateInfo,    // the service's update record
  };

  std::string_view key;
  Type type = Type::Text;
  std::vector<std::string_view> choices = {};

  static ArgSpec text(std::string_view key) { return {key, Type::Text}; }
  static ArgSpec optional_text(std::string_view key) { return {key, Type::OptionalText}; }
  static ArgSpec flag(std::string_view key) { return {key, Type::Flag}; }
  static ArgSpec choice(std::string_view key, std::initializer_list<std::string_view> choices) {
    return {key, Type::Choice, choices};
  }
  static ArgSpec settings(std::string_view key) { return {key, Type::Settings}; }
  static ArgSpec update_info(std::string_view key) { return {key, Type::UpdateInfo}; }
};

// Reads the declared arguments left to right, stopping at the first failure.
// The failure is the bridge's plain text:
// "invalid args `{key}` for command `{command}`: {reason}".
Expected<Args, std::string> read_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& call_args);

// How the JSON reader names what it found where it wanted `expected`:
// "invalid type: integer `5`, expected a string".
std::string type_mismatch(const nlohmann::json& found, std::string_view expected);

}  // namespace norvel::commands
