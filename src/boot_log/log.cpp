#include "boot_log/log.hpp"

#include <fcntl.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "platform/paths.hpp"
#include "state/debug_text.hpp"

namespace norvel {

namespace {

// Lines the background writer may hold before the oldest are dropped.
constexpr std::size_t kLogQueueLines = 128000;
constexpr std::string_view kBootSource = "native";

struct Pipeline {
  LogFilter filter;
  std::shared_ptr<spdlog::logger> logger;
};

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
  return spdlog::level::info;
}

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

// One write of a whole line with the file opened for appending, so lines
// from several threads or processes never interleave. Every error is dropped.
void append_line(const char* file_name, const std::string& line) {
  auto dir = log_dir();
  if (!dir) return;
  auto path = *dir / file_name;
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

std::chrono::steady_clock::time_point boot_clock_start() {
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

void write_boot_mark(std::string_view label, std::string_view source, bool with_source_field) {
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
  std::string line = std::to_string(elapsed);
  line += '\t';
  line += source;
  line += '\t';
  line += label;
  line += '\n';
  append_line("boot.log", line);
}

}  // namespace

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
  auto installed = pipeline().load();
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
  installed->logger->log(to_spdlog(level), text);
}

LoggingSession::~LoggingSession() {
  if (!active_) return;
  if (auto installed = pipeline().exchange(nullptr)) installed->logger->flush();
  spdlog::shutdown();
}

LoggingSession install_logging() {
  auto filter = LogFilter::from_env(kLogFilterVariable);

  std::vector<spdlog::sink_ptr> sinks;
  auto console = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(
      std::getenv("NO_COLOR") ? spdlog::color_mode::never : spdlog::color_mode::automatic);
  sinks.push_back(console);
  if (auto dir = log_dir()) {
    try {
      sinks.push_back(
          std::make_shared<spdlog::sinks::basic_file_sink_mt>((*dir / "app.log").string(),
                                                              /*truncate=*/false));
    } catch (const spdlog::spdlog_ex&) {
      // No file logging; the console still works.
    }
  }

  spdlog::init_thread_pool(kLogQueueLines, 1);
  auto logger = std::make_shared<spdlog::async_logger>(
      "norvel", sinks.begin(), sinks.end(), spdlog::thread_pool(),
      spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(spdlog::level::trace);  // the target filter decides
  logger->set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%-5!l%$ %v", spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::warn);
  spdlog::flush_every(std::chrono::seconds(1));

  pipeline().store(std::make_shared<const Pipeline>(Pipeline{std::move(filter), logger}));
  LoggingSession session;
  session.active_ = true;
  return session;
}

void flush_logs() {
  auto installed = pipeline().load();
  if (!installed) return;
  installed->logger->flush();
  // The async logger queues the flush behind every pending line; wait for the
  // queue to drain so callers can read the file.
  if (auto pool = spdlog::thread_pool()) {
    for (int i = 0; i < 500 && pool->queue_size() > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

namespace {
class MemorySink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::string line(formatted.data(), formatted.size());
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    lines_.push_back(std::move(line));
  }
  void flush_() override {}

 private:
  std::vector<std::string> lines_;
};
}  // namespace

struct ScopedLogCapture::State {
  std::shared_ptr<MemorySink> sink;
  std::shared_ptr<const Pipeline> previous;
};

ScopedLogCapture::ScopedLogCapture() : state_(std::make_shared<State>()) {
  state_->sink = std::make_shared<MemorySink>();
  auto logger = std::make_shared<spdlog::logger>("capture", state_->sink);
  logger->set_level(spdlog::level::trace);
  logger->set_pattern("%-5!l %v");
  state_->previous = pipeline().exchange(
      std::make_shared<const Pipeline>(Pipeline{*LogFilter::parse("trace"), logger}));
}

ScopedLogCapture::~ScopedLogCapture() {
  pipeline().store(state_->previous);
}

std::vector<std::string> ScopedLogCapture::lines() const {
  return state_->sink->lines();
}

bool ScopedLogCapture::contains(std::string_view text) const {
  for (const auto& line : lines()) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

std::optional<std::filesystem::path> log_dir() {
  auto base = platform::user_state_base();
  if (!base) return std::nullopt;
  auto dir = *base / "NorvelVPN" / "logs";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return std::nullopt;
  return dir;
}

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
  auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  std::string line =
      "ts_ms=" + std::to_string(now_ms) + "\tpid=" + std::to_string(::getpid()) + "\t";
  for (char c : message) line += (c == '\r' || c == '\n') ? ' ' : c;
  line += '\n';
  append_line("diagnostic.log", line);
}

std::string debug_optional(const std::optional<std::string>& value) {
  return value ? "Some(" + debug_quote(*value) + ")" : "None";
}

std::string debug_optional(const std::optional<std::uint32_t>& value) {
  return value ? "Some(" + std::to_string(*value) + ")" : "None";
}

}  // namespace norvel
