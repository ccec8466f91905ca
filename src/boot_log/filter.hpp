#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace norvel {

enum class LogLevel { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

std::string_view log_level_name(LogLevel level) noexcept;
// The name as a log line's level column: padded to five letters, never cut.
std::string log_level_column(LogLevel level);

// "info,norvel_desktop_shell_lib=debug": an optional default level, then
// target=level pairs. A target covers itself and every module path below it
// ("a::b" covers "a::b::c", not "a::bc"); the longest covering target wins.
class LogFilter {
 public:
  static constexpr std::string_view kDefault = "info,norvel_desktop_shell_lib=debug";

  static std::optional<LogFilter> parse(std::string_view directives);
  // The filter variable when it is set and parses, else the default.
  static LogFilter from_env(const char* variable);

  bool enabled(std::string_view target, LogLevel level) const;
  LogLevel level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    LogLevel level;
  };
  LogLevel default_level_ = LogLevel::Error;
  std::vector<Directive> directives_;
};

}  // namespace norvel
