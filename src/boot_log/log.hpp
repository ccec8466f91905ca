#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "boot_log/filter.hpp"

namespace norvel {

// The module-path root of every event the program itself writes.
inline constexpr std::string_view kLogRoot = "norvel_desktop_shell_lib";
// The environment variable holding the log filter.
inline constexpr const char* kLogFilterVariable = "NORVEL_LOG";

// One named field of a log event, printed as key=value.
struct LogField {
  std::string_view key;
  std::string value;

  LogField(std::string_view k, std::string v) : key(k), value(std::move(v)) {}
  LogField(std::string_view k, std::string_view v) : key(k), value(v) {}
  LogField(std::string_view k, const char* v) : key(k), value(v) {}
  LogField(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <std::integral T>
  LogField(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

using LogFields = std::initializer_list<LogField>;

// A module's handle on the application log; the target is the module path
// under the program's root, e.g. Logger{"core::runtime"}.
class Logger {
 public:
  explicit Logger(std::string_view module);

  void trace(std::string_view message, LogFields fields = {}) const;
  void debug(std::string_view message, LogFields fields = {}) const;
  void info(std::string_view message, LogFields fields = {}) const;
  void warn(std::string_view message, LogFields fields = {}) const;
  void error(std::string_view message, LogFields fields = {}) const;
  void log(LogLevel level, std::string_view message, LogFields fields = {}) const;

  const std::string& target() const noexcept { return target_; }

 private:
  std::string target_;
};

// Writes one event under any target (used for events that are not the program's own).
void log_event(std::string_view target, LogLevel level, std::string_view message,
               LogFields fields = {});

// Keeps the logging pipeline installed; flushes and stops the background
// writer when it goes away.
class LoggingSession {
 public:
  LoggingSession() = default;
  LoggingSession(const LoggingSession&) = delete;
  LoggingSession& operator=(const LoggingSession&) = delete;
  LoggingSession(LoggingSession&& other) noexcept : active_(std::exchange(other.active_, false)) {}
  LoggingSession& operator=(LoggingSession&&) = delete;
  ~LoggingSession();

 private:
  friend LoggingSession install_logging();
  bool active_ = false;
};

// Builds the filter from the environment, opens app.log in the log
// directory through the non-blocking writer and installs the pipeline
// process-wide. Without a log directory only the console is written.
[[nodiscard]] LoggingSession install_logging();
// Waits until every queued event has reached its sinks.
void flush_logs();

// Routes every event (all levels, all targets) into memory while it lives,
// in place of the installed pipeline. For tests that check what was logged.
class ScopedLogCapture {
 public:
  ScopedLogCapture();
  ScopedLogCapture(const ScopedLogCapture&) = delete;
  ScopedLogCapture& operator=(const ScopedLogCapture&) = delete;
  ~ScopedLogCapture();
  // "LEVEL target: message key=value …" per event, in order.
  std::vector<std::string> lines() const;
  bool contains(std::string_view text) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The log directory, created on every call; nothing when the home folder is
// unknown or the directory cannot be made.
std::optional<std::filesystem::path> log_dir();

// Start of a run: boot.log belongs to the current run only.
void reset_boot_log();
// A start-up milestone: an INFO event "boot" and a line in boot.log, timed
// from the first mark of the process.
void boot_mark(std::string_view label);
// The same for marks the page sends.
void boot_mark_ui(std::string_view label);
// One synchronous line in diagnostic.log; survives a crash right after it.
void diag_line(std::string_view message);

// Prints an optional value the way diagnostic lines show it: None / Some("x") / Some(12).
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_optional(const std::optional<std::uint32_t>& value);

}  // namespace norvel
