/*
 * Turns log events into text lines and passes them to one process-wide pipeline, a shared pointer
 * that is swapped atomically. log_event loads it, asks its filter, builds "target: message
 * key=value" and calls its write closure, which feeds the background writer after install_logging
 * or a vector in memory while a ScopedLogCapture lives. With no pipeline installed, events are
 * dropped. Boot marks and diagnostic lines are also built here as tab-separated lines for boot.log
 * and diagnostic.log, which no filter touches; a boot mark is sent as an ordinary event as well.
 */
#include "boot_log/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "boot_log/append_file.hpp"
#include "boot_log/async_writer.hpp"
#include "platform/paths.hpp"
#include "state/debug_text.hpp"

namespace norvel {

namespace {

// Lines the background writer may hold before the oldest are dropped.
constexpr std::size_t kLogQueueLines = 128000;
constexpr std::string_view kBootSource = "native";
// The pattern flag that prints the level's own name.
constexpr char kLevelFlag = 'q';

// Where the events go: the background writer, or memory while a test captures.
struct Pipeline {
  // Set before the pipeline is published and not changed after, since it is shared as const;
  // log_event can therefore read it from several threads without a lock.
  LogFilter filter;
  std::function<void(LogLevel, std::string)> write;
  std::function<void()> flush;
};

// The static inside the function is created on first use, so a logger that runs during static
// initialisation finds a valid, empty pointer.
std::atomic<std::shared_ptr<const Pipeline>>& pipeline() {
  static std::atomic<std::shared_ptr<const Pipeline>> installed;
  return installed;
}

spdlog::level::level_enum to_spdlog(LogLevel level) {
  switch (level) {
    case LogLevel::Trace:
      return spdlog::level::trace;
    case LogLevel::Debug:
      return spdlog::level::debug;
    case LogLevel::Info:
      return spdlog::level::info;
    case LogLevel::Warn:
      return spdlog::level::warn;
    case LogLevel::Error:
      return spdlog::level::err;
    case LogLevel::Off:
      return spdlog::level::off;
  }
  // Reached only with a value outside the enumerators, because the switch returns for each of
  // them.
  return spdlog::level::info;
}

// Not an exact inverse of to_spdlog: critical folds into Error, and whatever is not listed becomes
// Off.
LogLevel from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return LogLevel::Trace;
    case spdlog::level::debug:
      return LogLevel::Debug;
    case spdlog::level::info:
      return LogLevel::Info;
    case spdlog::level::warn:
      return LogLevel::Warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return LogLevel::Error;
    default:
      return LogLevel::Off;
  }
}

// spdlog's own level names are lower case and "warning" does not fit its
// five-letter column; print ours, whole.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& message, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    const auto column = log_level_column(from_spdlog(message.level));
    dest.append(column.data(), column.data() + column.size());
  }
  // The pattern formatter clones its custom flags when it is itself cloned. The flag holds no
  // state of its own, so a new one is as good as a copy.
  std::unique_ptr<spdlog::custom_flag_formatter> clone() const override {
    return std::make_unique<LevelFlag>();
  }
};

std::unique_ptr<spdlog::formatter> line_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag has to be added before set_pattern, which compiles the pattern with the flags known
  // at that moment.
  formatter->add_flag<LevelFlag>(kLevelFlag);
  // The literal Z is true only because the formatter was built with UTC time. %f gives six digits
  // of microseconds, as in 08:05:09.000123Z, and %^ to %$ limits the colour to the level column.
  formatter->set_pattern(std::string("%Y-%m-%dT%H:%M:%S.%fZ %^%") + kLevelFlag + "%$ %v");
  return formatter;
}

// A bare value must stay readable as one key=value field, so whatever could end it or look like
// another field forces quotes. An empty value is quoted too, so that it shows: a-b stays bare,
// while "a b" and "a=b" are quoted.
bool needs_quotes(std::string_view value) {
  if (value.empty()) return true;
  for (char c : value) {
    if (c == ' ' || c == '"' || c == '=' || c == '\t' || c == '\n' || c == '\r') return true;
  }
  return false;
}

void append_field_value(std::string& out, std::string_view value) {
  out += needs_quotes(value) ? debug_quote(value) : std::string(value);
}

// The log directory's place, worked out without touching the disk.
std::optional<std::filesystem::path> log_dir_location() {
  auto base = platform::user_state_base();
  if (!base) return std::nullopt;
  return *base / "NorvelVPN" / "logs";
}

AppendFile& boot_file() {
  static AppendFile file("boot.log", log_dir_location, log_dir);
  return file;
}

AppendFile& diagnostic_file() {
  static AppendFile file("diagnostic.log", log_dir_location, log_dir);
  return file;
}

// The first call fixes the zero point for the whole process. The steady clock keeps elapsed times
// right when the system time is changed.
std::chrono::steady_clock::time_point boot_clock_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

void write_boot_mark(std::string_view label, std::string_view source, bool with_source_field) {
  // Taken before the current time is read, so that on the first mark the start is not later than
  // "now" and the elapsed time is not negative.
  auto start = boot_clock_start();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - start)
                     .count();
  static const Logger kBootLog{"boot_log"};
  if (with_source_field) {
    kBootLog.info("boot", {{"elapsed_ms", elapsed}, {"label", label}, {"source", source}});
  } else {
    kBootLog.info("boot", {{"elapsed_ms", elapsed}, {"label", label}});
  }
  // The file line names the source in both cases; with_source_field changes only the event. A mark
  // "window ready" after 12 ms becomes "12\tnative\twindow ready\n".
  std::string line = std::to_string(elapsed);
  line += '\t';
  line += source;
  line += '\t';
  // The page's labels come from outside: one mark is one line whatever they hold.
  for (char c : label) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  boot_file().append(line);
}

}  // namespace

// An empty module leaves the bare root as target. "core::runtime" gives
// "norvel_desktop_shell_lib::core::runtime", which a filter directive for the root also covers.
Logger::Logger(std::string_view module) : target_(kLogRoot) {
  if (!module.empty()) {
    target_ += "::";
    target_ += module;
  }
}

void Logger::log(LogLevel level, std::string_view message, LogFields fields) const {
  log_event(target_, level, message, fields);
}
void Logger::trace(std::string_view m, LogFields f) const {
  log(LogLevel::Trace, m, f);
}
void Logger::debug(std::string_view m, LogFields f) const {
  log(LogLevel::Debug, m, f);
}
void Logger::info(std::string_view m, LogFields f) const {
  log(LogLevel::Info, m, f);
}
void Logger::warn(std::string_view m, LogFields f) const {
  log(LogLevel::Warn, m, f);
}
void Logger::error(std::string_view m, LogFields f) const {
  log(LogLevel::Error, m, f);
}

void log_event(std::string_view target, LogLevel level, std::string_view message,
               LogFields fields) {
  // Holds its own reference, so a pipeline swapped out by another thread stays alive until this
  // event is written.
  auto installed = pipeline().load();
  // A refused event costs no line building, but the caller has already converted its field values
  // to text while making the LogField list.
  if (!installed || !installed->filter.enabled(target, level)) return;
  std::string text(target);
  text += ": ";
  text += message;
  for (const auto& field : fields) {
    text += ' ';
    text += field.key;
    text += '=';
    append_field_value(text, field.value);
  }
  installed->write(level, std::move(text));
}

LoggingSession::~LoggingSession() {
  // Only the session that install_logging handed out is active; a default or moved-from one must
  // leave the pipeline alone. The pointer is cleared before the flush, so later events are dropped
  // and not queued behind it.
  if (!active_) return;
  // The writer goes with the last reference; it writes what still waits first.
  if (auto installed = pipeline().exchange(nullptr)) installed->flush();
}

LoggingSession install_logging() {
  auto filter = LogFilter::from_env(kLogFilterVariable);

  // Only the writer's thread uses the sinks.
  std::vector<spdlog::sink_ptr> sinks;
  // NO_COLOR counts as soon as it is set, whatever its value. The _st sinks do no locking, so they
  // must not be used from a second thread.
  sinks.push_back(std::make_shared<spdlog::sinks::ansicolor_stderr_sink_st>(
      std::getenv("NO_COLOR") ? spdlog::color_mode::never : spdlog::color_mode::automatic));
  if (auto dir = log_dir()) {
    try {
      // Opened for appending, so app.log carries on across runs, unlike boot.log. The sink's
      // constructor throws when the file cannot be opened.
      sinks.push_back(
          std::make_shared<spdlog::sinks::basic_file_sink_st>((*dir / "app.log").string(),
                                                              /*truncate=*/false));
    } catch (const spdlog::spdlog_ex&) {
      // No file logging; the console still works.
    }
  }
  // Each sink takes ownership of its formatter, hence a new one per sink.
  for (auto& sink : sinks) sink->set_formatter(line_formatter());

  auto writer =
      std::make_shared<AsyncLogWriter>(std::move(sinks), kLogQueueLines, AsyncLogWriter::Timing{});
  // Published last, when filter and writer are complete. After this function returns the two
  // closures hold the only references to the writer, so its life ends with the pipeline's.
  pipeline().store(
      std::make_shared<const Pipeline>(Pipeline{std::move(filter),
                                                [writer](LogLevel level, std::string text) {
                                                  writer->push(to_spdlog(level), std::move(text));
                                                },
                                                [writer] { writer->flush(); }}));
  LoggingSession session;
  session.active_ = true;
  return session;
}

void flush_logs() {
  // Does nothing without a pipeline; during a capture the flush closure is empty, as lines are
  // stored at once.
  if (auto installed = pipeline().load()) installed->flush();
}

// Shared between the capture and its write closure, so a thread that loaded the pipeline just
// before the capture ended still has somewhere to put its line.
struct ScopedLogCapture::State {
  std::mutex mutex;
  std::vector<std::string> lines;
  // What was installed before, possibly null; the destructor puts it back as it was.
  std::shared_ptr<const Pipeline> previous;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  auto write = [state = state_](LogLevel level, std::string text) {
    std::string line(log_level_column(level));
    line += ' ';
    line += text;
    // The line is built before the lock is taken, so writers hold it only for the push.
    std::lock_guard lock(state->mutex);
    state->lines.push_back(std::move(line));
  };
  state_->previous = pipeline().exchange(
      std::make_shared<const Pipeline>(Pipeline{*LogFilter::parse("trace"), write, [] {}}));
}

// Nested captures must end in reverse order of creation, since each one restores the pipeline it
// found.
ScopedLogCapture::~ScopedLogCapture() {
  pipeline().store(state_->previous);
}

// Returns a copy made under the lock, so the caller can walk it while other threads go on logging.
std::vector<std::string> ScopedLogCapture::lines() const {
  std::lock_guard lock(state_->mutex);
  return state_->lines;
}

bool ScopedLogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::filesystem::path> log_dir() {
  auto dir = log_dir_location();
  if (!dir) return std::nullopt;
  std::error_code ec;
  // The return value is false for a directory that already exists, so success is judged by the
  // error code and the check below.
  std::filesystem::create_directories(*dir, ec);
  if (ec || !std::filesystem::is_directory(*dir, ec)) return std::nullopt;
  return dir;
}

// Belongs before the first mark of a run, because marks already in the file go with it. A missing
// file is no error, and the clock of the marks is not reset.
void reset_boot_log() {
  if (auto dir = log_dir()) {
    std::error_code ec;
    std::filesystem::remove(*dir / "boot.log", ec);
  }
}

void boot_mark(std::string_view label) {
  write_boot_mark(label, kBootSource, false);
}

void boot_mark_ui(std::string_view label) {
  write_boot_mark(label, "ui", true);
}

void diag_line(std::string_view message) {
  // Wall-clock time, not the time since the first mark, so lines of different runs can be put in
  // order; the pid tells the processes apart.
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string line =
      "ts_ms=" + std::to_string(now_ms) + "\tpid=" + std::to_string(::getpid()) + "\t";
  // Line breaks become spaces so that one call stays one line: "a\nb" is written as "a b".
  for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  diagnostic_file().append(line);
}

// The quotes keep a present text "None", shown as Some("None"), apart from an absent value.
std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string debug_optional(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace norvel
