/*
 * Builds the ordered list of service base URLs from environment variables and built-in values, and
 * provides the text clean-up that makes them comparable. Each slot gives at most one base.
 */
#include "core/subscription/service_urls.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

namespace norvel {

namespace {
// The fields stand in order of precedence, first to last.
struct Slot {
  const char* vite_variable;
  const char* build_time_value;
  const char* xboard_variable;
  const char* default_value;
};

constexpr std::array<Slot, 3> kSlots = {{
    {"VITE_XBOARD_BASE_URL", NORVEL_BUILD_VITE_XBOARD_BASE_URL, "XBOARD_BASE_URL",
     NORVEL_DEFAULT_BASE_URL},
    {"VITE_XBOARD_BACKUP_URL", NORVEL_BUILD_VITE_XBOARD_BACKUP_URL, "XBOARD_BACKUP_URL",
     NORVEL_DEFAULT_BACKUP_URL},
    {"VITE_XBOARD_BACKUP_URL_2", NORVEL_BUILD_VITE_XBOARD_BACKUP_URL_2, "XBOARD_BACKUP_URL_2",
     NORVEL_DEFAULT_BACKUP_URL_2},
}};

// An unset variable and a blank one both give an empty string, so the next source is tried.
std::string from_env(const char* variable) {
  const char* value = std::getenv(variable);
  return value ? normalize_url_text(value) : std::string();
}
}  // namespace

std::string_view trim_space(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

// White space goes first, since a trailing newline would hide the slashes: "host/api//\n" becomes
// "host/api".
std::string normalize_url_text(std::string_view text) {
  text = trim_space(text);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::vector<std::string> service_base_urls() {
  std::vector<std::string> bases;
  for (const auto& slot : kSlots) {
    std::string value = from_env(slot.vite_variable);
    if (value.empty()) value = normalize_url_text(slot.build_time_value);
    if (value.empty()) value = from_env(slot.xboard_variable);
    if (value.empty()) value = normalize_url_text(slot.default_value);
    // Compared after normalising, so a backup equal to the primary is dropped; a slot without a
    // value adds nothing.
    if (!value.empty() && std::find(bases.begin(), bases.end(), value) == bases.end()) {
      bases.push_back(std::move(value));
    }
  }
  return bases;
}

}  // namespace norvel
