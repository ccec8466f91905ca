/*
 * Reads a country hint from the front of a node's name and turns it into a flag emoji and a
 * Chinese region name. A flag emoji is tried first, then a two-capital code; either way the result
 * is a flag plus two letters, which region_name looks up in a fixed list. Flag and region are
 * filled separately, so letters outside that list still give a flag, with no region beside it.
 */
#include "commands/node_region.hpp"

#include <array>
#include <cstdint>
#include <utility>

namespace norvel::commands::nodes {

namespace {

// The 26 regional indicators follow the alphabet, so a letter's distance from 'A' is also its
// distance from kIndicatorA: 'J' is 9 on, at 0x1F1EF.
constexpr char32_t kIndicatorA = 0x1F1E6;
constexpr char32_t kIndicatorZ = 0x1F1FF;

// One UTF-8 character at `at`: its code point and length, or nothing for a
// broken sequence.
std::optional<std::pair<char32_t, std::size_t>> decode(std::string_view text, std::size_t at) {
  if (at >= text.size()) return std::nullopt;
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 0;
  char32_t point = 0;
  if (lead < 0x80) return std::pair{static_cast<char32_t>(lead), std::size_t{1}};
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    point = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    point = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    point = lead & 0x07;
  } else {
    return std::nullopt;
  }
  // Checked before the following bytes are read, so a character cut off at the end of the name
  // counts as broken and nothing past the view is touched.
  if (at + length > text.size()) return std::nullopt;
  // Each following byte adds its low six bits: E3 80 90 goes from 0x3 to 0xC0 to 0x3010, the
  // bracket 【.
  for (std::size_t i = 1; i < length; ++i) {
    const auto next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0) != 0x80) return std::nullopt;
    point = (point << 6) | (next & 0x3F);
  }
  return std::pair{point, length};
}

// Writes the four-byte form without checking, so `point` must be 0x10000 or above; flag_of passes
// only regional indicators. 0x1F1EF comes out as F0 9F 87 AF.
void append_utf8(std::string& out, char32_t point) {
  out += static_cast<char>(0xF0 | (point >> 18));
  out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
  out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (point & 0x3F));
}

bool is_indicator(char32_t point) {
  return point >= kIndicatorA && point <= kIndicatorZ;
}

// ASCII and Unicode white space.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_opening_bracket(char32_t c) {
  return c == U'(' || c == U'[' || c == U'【';
}

bool is_capital(char c) {
  return c >= 'A' && c <= 'Z';
}

bool is_ascii_letter(char c) {
  return is_capital(c) || (c >= 'a' && c <= 'z');
}

// Both letters must be capitals, as leading_code makes sure; anything else would land outside the
// indicator range.
std::string flag_of(char first, char second) {
  std::string flag;
  append_utf8(flag, kIndicatorA + static_cast<char32_t>(first - 'A'));
  append_utf8(flag, kIndicatorA + static_cast<char32_t>(second - 'A'));
  return flag;
}

// A flag emoji at the start: the flag as written and its letters.
std::optional<std::pair<std::string, std::string>> leading_flag(std::string_view name) {
  // Only the very start is tried: a flag after a space or a bracket is not recognised.
  auto first = decode(name, 0);
  if (!first || !is_indicator(first->first)) return std::nullopt;
  auto second = decode(name, first->second);
  if (!second || !is_indicator(second->first)) return std::nullopt;
  std::string code;
  // Back from indicator to letter: 0x1F1EF and 0x1F1F5 give "JP".
  code += static_cast<char>('A' + (first->first - kIndicatorA));
  code += static_cast<char>('A' + (second->first - kIndicatorA));
  return std::pair{std::string(name.substr(0, first->second + second->second)), code};
}

// Two capitals after the leading white space and brackets, not followed by
// another letter.
std::optional<std::string> leading_code(std::string_view name) {
  std::size_t at = 0;
  // Stops at the first other character, at a broken sequence or at the end of the name. For "[HK]
  // 01" it stops at 1, on the H.
  while (auto c = decode(name, at)) {
    if (!is_space(c->first) && !is_opening_bracket(c->first)) break;
    at += c->second;
  }
  if (at + 2 > name.size()) return std::nullopt;
  if (!is_capital(name[at]) || !is_capital(name[at + 1])) return std::nullopt;
  // "USA" is turned down here, while "US", "US1" and "HK香港" pass, since only an ASCII letter
  // cancels the code.
  if (at + 2 < name.size() && is_ascii_letter(name[at + 2])) return std::nullopt;
  return std::string(name.substr(at, 2));
}

}  // namespace

std::optional<std::string> region_name(std::string_view code) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 20> kRegions = {{
      {"JP", "日本"},   {"US", "美国"},     {"HK", "香港"},     {"TW", "台湾"},   {"SG", "新加坡"},
      {"KR", "韩国"},   {"GB", "英国"},     {"UK", "英国"},     {"DE", "德国"},   {"FR", "法国"},
      {"IN", "印度"},   {"AU", "澳大利亚"}, {"CA", "加拿大"},   {"RU", "俄罗斯"}, {"CN", "中国"},
      {"TR", "土耳其"}, {"TH", "泰国"},     {"MY", "马来西亚"}, {"PH", "菲律宾"}, {"VN", "越南"},
  }};
  if (code.size() != 2) return std::nullopt;
  std::string upper(code);
  for (char& c : upper) {
    // Only ASCII letters are folded, whatever the locale, so "jp" finds the same row as "JP".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const auto& [known, region] : kRegions) {
    if (upper == known) return std::string(region);
  }
  return std::nullopt;
}

FlagAndRegion node_flag_and_region(std::string_view name) {
  if (auto flag = leading_flag(name)) return {flag->first, region_name(flag->second)};
  if (auto code = leading_code(name)) return {flag_of((*code)[0], (*code)[1]), region_name(*code)};
  return {};
}

}  // namespace norvel::commands::nodes
