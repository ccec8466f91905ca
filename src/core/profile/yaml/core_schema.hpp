#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace norvel::yaml {

// What a scalar means once read, or the kind of a collection.
enum class ValueType : std::uint8_t { Null, Bool, Int, Float, String, Tagged, Sequence, Mapping };

inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";
inline constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";
inline constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
inline constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
inline constexpr std::string_view kFloatTag = "tag:yaml.org,2002:float";
inline constexpr std::string_view kStrTag = "tag:yaml.org,2002:str";
inline constexpr std::string_view kMergeTag = "tag:yaml.org,2002:merge";
// The non-specific tag "!": the scalar is a string whatever its text.
inline constexpr std::string_view kNonSpecificTag = "!";

// The YAML 1.2 core schema, applied to the text of a plain scalar.
ValueType resolve_plain(std::string_view text) noexcept;

constexpr bool is_null_text(std::string_view text) noexcept {
  return text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL";
}
std::optional<bool> parse_bool(std::string_view text) noexcept;
// Decimal with an optional sign, 0o octal or 0x hexadecimal; nothing when the
// text has another form or the value does not fit.
std::optional<std::int64_t> parse_int(std::string_view text) noexcept;
// The float forms, including .inf/-.inf/.nan; nothing for other texts.
std::optional<double> parse_float(std::string_view text) noexcept;

}  // namespace norvel::yaml
