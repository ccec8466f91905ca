#pragma once

#include <spdlog/common.h>
#include <spdlog/sinks/sink.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace norvel {

// Hands log lines to one background thread that writes them to the sinks, so
// a caller never waits on a terminal or a disk. Memory is held only for the
// lines still waiting: the queue grows with a burst and gives its blocks back
// as the writer catches up. Past `capacity` waiting lines the oldest is
// dropped, the caller never blocks.
class AsyncLogWriter {
 public:
  struct Timing {
    // Written lines reach the file at least this often.
    std::chrono::milliseconds flush_period{1000};
    // A line at this level or above is flushed as soon as it is written.
    spdlog::level::level_enum flush_level = spdlog::level::warn;
  };

  AsyncLogWriter(std::vector<spdlog::sink_ptr> sinks, std::size_t capacity, Timing timing);
  AsyncLogWriter(const AsyncLogWriter&) = delete;
  AsyncLogWriter& operator=(const AsyncLogWriter&) = delete;
  // Writes every waiting line, flushes and stops the thread.
  ~AsyncLogWriter();

  void push(spdlog::level::level_enum level, std::string text);
  // Returns once every line pushed before the call is written and the sinks
  // are flushed.
  void flush();

  // Lines given up because the queue was full.
  std::uint64_t dropped() const;
  // Lines waiting for the writer.
  std::size_t waiting() const;

 private:
  struct Line {
    std::uint64_t sequence;
    spdlog::log_clock::time_point time;
    spdlog::level::level_enum level;
    std::string text;
  };

  void run();
  void write(const Line& line);
  void flush_sinks();

  const std::vector<spdlog::sink_ptr> sinks_;
  const std::size_t capacity_;
  const Timing timing_;

  mutable std::mutex mutex_;
  std::condition_variable wake_writer_;
  std::condition_variable flushed_;
  std::deque<Line> queue_;
  std::uint64_t pushed_ = 0;        // sequence of the newest line pushed
  std::uint64_t flush_wanted_ = 0;  // flush everything up to this sequence
  std::uint64_t flushed_upto_ = 0;
  std::uint64_t dropped_ = 0;
  bool stopping_ = false;

  std::thread thread_;
};

}  // namespace norvel
