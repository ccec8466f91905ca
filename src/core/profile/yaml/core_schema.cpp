/*
 * Classifies the text of a plain scalar and converts it to a bool, a 64-bit integer or a double.
 * Classification looks at shape alone: resolve_plain tries null, bool, int and float in that order
 * and falls back to string. parse_int and parse_float repeat the same shape checks before
 * converting, so a text can resolve as Int and still give nothing when its value does not fit. No
 * state is shared, and failure is reported as an empty optional.
 */
#include "core/profile/yaml/core_schema.hpp"

#include <charconv>
#include <limits>

namespace norvel::yaml {
namespace {

bool is_digit(char c) noexcept {
  return c >= '0' && c <= '9';
}

// Empty text fails, which is what keeps a bare "0x", "0o" or "+" from counting as a number.
bool all_of(std::string_view text, bool (*accept)(char) noexcept) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!accept(c)) return false;
  }
  return true;
}

bool is_octal(char c) noexcept {
  return c >= '0' && c <= '7';
}
bool is_hex(char c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Strips one sign at most: "+-5" becomes "-5", which the digit checks then refuse.
std::string_view without_sign(std::string_view text) noexcept {
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
  return text;
}

// A sign is accepted only before decimal digits, so "-0x1F" is not an integer. Leading zeros stay
// decimal: "0123" reads as 123.
bool looks_like_int(std::string_view text) noexcept {
  if (text.starts_with("0o")) return all_of(text.substr(2), is_octal);
  if (text.starts_with("0x")) return all_of(text.substr(2), is_hex);
  return all_of(without_sign(text), is_digit);
}

bool is_inf_word(std::string_view text) noexcept {
  return text == ".inf" || text == ".Inf" || text == ".INF";
}

bool is_nan_word(std::string_view text) noexcept {
  return text == ".nan" || text == ".NaN" || text == ".NAN";
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool looks_like_decimal_float(std::string_view text) noexcept {
  std::string_view rest = without_sign(text);
  std::size_t i = 0;
  std::size_t int_digits = 0;
  while (i < rest.size() && is_digit(rest[i])) ++i, ++int_digits;
  std::size_t frac_digits = 0;
  if (i < rest.size() && rest[i] == '.') {
    ++i;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++frac_digits;
    // "5." and ".5" pass, a lone "." does not.
    if (int_digits == 0 && frac_digits == 0) return false;
  } else if (int_digits == 0) {
    return false;
  }
  if (i < rest.size() && (rest[i] == 'e' || rest[i] == 'E')) {
    ++i;
    if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    while (i < rest.size() && is_digit(rest[i])) ++i, ++exp_digits;
    // An exponent needs digits, so "1e" and "1e+" stay strings.
    if (exp_digits == 0) return false;
  }
  // Leftover characters refuse the text: "1.2.3" stops at the second dot, 3 of 5 characters in.
  return i == rest.size();
}

// Infinity may carry a sign, NaN may not: "-.nan" resolves as a string.
bool looks_like_float(std::string_view text) noexcept {
  return is_inf_word(without_sign(text)) || is_nan_word(text) || looks_like_decimal_float(text);
}

}  // namespace

std::optional<bool> parse_bool(std::string_view text) noexcept {
  if (text == "true" || text == "True" || text == "TRUE") return true;
  if (text == "false" || text == "False" || text == "FALSE") return false;
  return std::nullopt;
}

ValueType resolve_plain(std::string_view text) noexcept {
  // Most plain scalars are words or host names: only a few first characters
  // can start anything but a string.
  if (text.empty()) return ValueType::Null;
  char first = text.front();
  // A new null, bool or number spelling must have its first character listed here, or it never
  // reaches the checks below.
  if (!is_digit(first) && first != '-' && first != '+' && first != '.' && first != '~' &&
      first != 'n' && first != 'N' && first != 't' && first != 'T' && first != 'f' &&
      first != 'F') {
    return ValueType::String;
  }
  if (is_null_text(text)) return ValueType::Null;
  if (parse_bool(text)) return ValueType::Bool;
  // Must come before the float check, which also accepts plain digits such as "12".
  if (looks_like_int(text)) return ValueType::Int;
  if (looks_like_float(text)) return ValueType::Float;
  return ValueType::String;
}

std::optional<std::int64_t> parse_int(std::string_view text) noexcept {
  // Also rules out empty text, which the front() calls below rely on.
  if (!looks_like_int(text)) return std::nullopt;
  int base = 10;
  bool negative = false;
  std::string_view digits = text;
  if (text.starts_with("0o")) {
    base = 8;
    digits.remove_prefix(2);
  } else if (text.starts_with("0x")) {
    base = 16;
    digits.remove_prefix(2);
  } else if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    // std::from_chars takes no leading '+', and no '-' for an unsigned type.
    digits.remove_prefix(1);
  }
  std::uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (negative) {
    // The negative range reaches one further: -9223372036854775808 has magnitude kMax + 1, which
    // has no positive int64 to negate, so the minimum is returned directly.
    if (magnitude > kMax + 1) return std::nullopt;
    return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parse_float(std::string_view text) noexcept {
  if (is_nan_word(text)) return std::numeric_limits<double>::quiet_NaN();
  std::string_view rest = without_sign(text);
  bool negative = !text.empty() && text.front() == '-';
  if (is_inf_word(rest)) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (!looks_like_decimal_float(text)) return std::nullopt;
  double value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (end != rest.data() + rest.size()) return std::nullopt;
  // std::from_chars leaves value untouched here, so the result is chosen by hand: "1e-400" gives 0
  // and "1e400" infinity.
  if (ec == std::errc::result_out_of_range) {
    // Beyond what a double holds: a negative exponent means too small, the
    // rest too large.
    auto e = rest.find_first_of("eE");
    bool tiny = e != std::string_view::npos && e + 1 < rest.size() && rest[e + 1] == '-';
    value = tiny ? 0.0 : std::numeric_limits<double>::infinity();
  } else if (ec != std::errc{}) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

}  // namespace norvel::yaml
