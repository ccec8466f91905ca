/*
 * Turns a text such as "info,net=debug" into thresholds per target and decides whether a line
 * passes them. `parse` splits at commas and rejects the whole text for one bad part, in which case
 * `from_env` falls back to `kDefault`. `enabled` asks `level_for`, which picks the longest
 * matching directive or else the default level.
 */
#include "boot_log/filter.hpp"

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace norvel {

namespace {
std::string_view trim(std::string_view text) {
  // The cast matters: `isspace` is undefined for negative `char` values.
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  return text;
}

std::optional<LogLevel> parse_level(std::string_view word) {
  std::string lower(word);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (lower == "trace") return LogLevel::Trace;
  if (lower == "debug") return LogLevel::Debug;
  if (lower == "info") return LogLevel::Info;
  if (lower == "warn" || lower == "warning") return LogLevel::Warn;
  if (lower == "error") return LogLevel::Error;
  if (lower == "off") return LogLevel::Off;
  return std::nullopt;
}

bool valid_target(std::string_view target) {
  return !target.empty() && std::all_of(target.begin(), target.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == ':' || c == '-' || c == '.';
  });
}

// A match must end at a "::" boundary: "net" covers "net" and "net::http" but not "network".
bool covers(std::string_view prefix, std::string_view target) {
  if (target.size() < prefix.size() || target.substr(0, prefix.size()) != prefix) return false;
  return target.size() == prefix.size() || target.substr(prefix.size(), 2) == "::";
}
}  // namespace

std::string_view log_level_name(LogLevel level) noexcept {
  switch (level) {
    case LogLevel::Trace:
      return "TRACE";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Off:
      return "OFF";
  }
  return "INFO";
}

std::string log_level_column(LogLevel level) {
  constexpr std::size_t kColumn = 5;
  std::string column(log_level_name(level));
  if (column.size() < kColumn) column.resize(kColumn, ' ');
  return column;
}

std::optional<LogFilter> LogFilter::parse(std::string_view directives) {
  LogFilter filter;
  bool any = false;
  while (true) {
    auto comma = directives.find(',');
    std::string_view part = trim(directives.substr(0, comma));
    if (!part.empty()) {
      auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        // Levels are tried before targets, so a target called "info" can only be set with an
        // equals sign, as in "info=debug".
        if (auto level = parse_level(part)) {
          filter.default_level_ = *level;
        } else if (valid_target(part)) {
          filter.directives_.push_back({std::string(part), LogLevel::Trace});
        } else {
          return std::nullopt;
        }
      } else {
        auto target = trim(part.substr(0, eq));
        // Only the first equals sign splits, so "a=b=info" yields the level word "b=info" and is
        // rejected.
        auto level = parse_level(trim(part.substr(eq + 1)));
        if (!valid_target(target) || !level) return std::nullopt;
        filter.directives_.push_back({std::string(target), *level});
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Empty parts are skipped, so "info,," is accepted, while a text of only commas and blanks gives
  // no filter.
  if (!any) return std::nullopt;
  return filter;
}

LogFilter LogFilter::from_env(const char* variable) {
  if (const char* value = std::getenv(variable); value != nullptr) {
    if (auto parsed = parse(value)) return *parsed;
  }
  // `kDefault` has to parse, because the result is dereferenced unchecked.
  return *parse(kDefault);
}

LogLevel LogFilter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& directive : directives_) {
    // On equal length the later directive wins: "net=info,net=debug" gives Debug for "net".
    if (covers(directive.target, target) &&
        (best == nullptr || directive.target.size() >= best->target.size())) {
      best = &directive;
    }
  }
  return best ? best->level : default_level_;
}

bool LogFilter::enabled(std::string_view target, LogLevel level) const {
  auto threshold = level_for(target);
  // The separate test for Off keeps a line whose own level is Off from passing an Off threshold.
  return threshold != LogLevel::Off && level >= threshold;
}

}  // namespace norvel
