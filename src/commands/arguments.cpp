/*
 * Turns the JSON object of a command call into typed Args, guided by the command's declared specs.
 * read_args looks up each key and passes the value, or a null pointer when the key is absent, to
 * convert, which checks the JSON type without coercing it. The helpers word the reason for a
 * failure, and read_args puts the key and command in front. Keys that no spec declares are
 * ignored.
 */
#include "commands/arguments.hpp"

namespace norvel::commands {

namespace {

// Scalars are shown with their value, containers only by kind. dump() adds the quotes and escapes
// for strings, so the text x appears as string "x".
std::string unexpected_text(const nlohmann::json& found) {
  switch (found.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return std::string("boolean `") + (found.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "integer `" + found.dump() + "`";
    case nlohmann::json::value_t::number_float:
      return "floating point `" + found.dump() + "`";
    case nlohmann::json::value_t::string:
      return "string " + found.dump();
    case nlohmann::json::value_t::array:
      return "sequence";
    case nlohmann::json::value_t::object:
      return "map";
    default:
      return "value";
  }
}

// Two choices read as "expected `a` or `b`"; any other number uses the list form, "expected one of
// `a`, `b`, `c`".
std::string unknown_variant(const std::string& value,
                            const std::vector<std::string_view>& choices) {
  std::string out = "unknown variant `" + value + "`, expected ";
  if (choices.size() == 2) {
    return out + "`" + std::string(choices[0]) + "` or `" + std::string(choices[1]) + "`";
  }
  out += "one of ";
  for (std::size_t i = 0; i < choices.size(); ++i) {
    // The separator carries the opening backtick, so the first item adds `a` and the next one ,
    // `b`.
    out += (i ? ", `" : "`") + std::string(choices[i]) + "`";
  }
  return out;
}

// The value for one declared argument, or the reason it cannot be read.
Expected<Args::Value, std::string> convert(std::string_view command, const ArgSpec& spec,
                                           const nlohmann::json* found) {
  // Absent and JSON null are different cases. Both give an optional text its empty value, but for
  // a required string null is a type mismatch and only an absent key is reported as missing.
  const bool present = found != nullptr;
  if (spec.type == ArgSpec::Type::OptionalText && (!present || found->is_null())) {
    return Args::Value{};
  }
  if (!present) {
    return unexpected("command " + std::string(command) + " missing required key " +
                      std::string(spec.key));
  }
  switch (spec.type) {
    case ArgSpec::Type::Text:
    case ArgSpec::Type::OptionalText:
      if (!found->is_string()) return unexpected(type_mismatch(*found, "a string"));
      return Args::Value{found->get<std::string>()};
    case ArgSpec::Type::Flag:
      if (!found->is_boolean()) return unexpected(type_mismatch(*found, "a boolean"));
      return Args::Value{found->get<bool>()};
    case ArgSpec::Type::Choice: {
      if (!found->is_string()) return unexpected(type_mismatch(*found, "a string"));
      auto value = found->get<std::string>();
      for (auto choice : spec.choices) {
        // The value is moved out only on a match, so it is still whole for the error message after
        // the loop.
        if (value == choice) return Args::Value{std::move(value)};
      }
      return unexpected(unknown_variant(value, spec.choices));
    }
    case ArgSpec::Type::Settings: {
      auto settings = settings_from_json(*found);
      if (!settings) return unexpected(settings.error());
      return Args::Value{*settings};
    }
    case ArgSpec::Type::UpdateInfo: {
      // Checked here so that a non-object is reported as a type mismatch naming the struct;
      // settings leave that check to their own reader.
      if (!found->is_object()) return unexpected(type_mismatch(*found, "struct UpdateInfo"));
      auto info = update_info_from_json(*found);
      if (!info) return unexpected(info.error());
      return Args::Value{std::move(*info)};
    }
  }
  // Reached only with a type outside the enumerators, since each case above returns.
  return unexpected(std::string("unsupported argument type"));
}

}  // namespace

std::string type_mismatch(const nlohmann::json& found, std::string_view expected) {
  return "invalid type: " + unexpected_text(found) + ", expected " + std::string(expected);
}

Expected<Args, std::string> read_args(std::string_view command, const std::vector<ArgSpec>& specs,
                                      const nlohmann::json& call_args) {
  Args args;
  for (const auto& spec : specs) {
    const nlohmann::json* found = nullptr;
    // Arguments that are not an object count as having no keys: optional texts stay empty and the
    // first required argument fails.
    if (call_args.is_object()) {
      auto at = call_args.find(std::string(spec.key));
      // Points into call_args, which is not changed while the loop runs, so nothing is copied
      // before the conversion.
      if (at != call_args.end()) found = &*at;
    }
    auto value = convert(command, spec, found);
    if (!value) {
      // With 5 given for token, the result is: invalid args `token` for command `save_token`:
      // invalid type: integer `5`, expected a string.
      return unexpected("invalid args `" + std::string(spec.key) + "` for command `" +
                        std::string(command) + "`: " + value.error());
    }
    args.set(spec.key, std::move(*value));
  }
  return args;
}

}  // namespace norvel::commands
