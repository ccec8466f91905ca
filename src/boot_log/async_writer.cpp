/*
 * Queues lines under one mutex and lets a single thread write them in batches outside that lock.
 * Sequence numbers tie the two sides together: `push` numbers each line, `flush` asks for
 * everything up to a number, and `run` publishes how far it has got, which releases waiting
 * `flush` calls. The destructor sets `stopping_`, and `run` drains the queue before it returns.
 */
#include "boot_log/async_writer.hpp"

#include <spdlog/details/log_msg.h>

#include <algorithm>
#include <utility>

namespace norvel {

namespace {
// Lines taken off the queue at once, so callers wait on the lock only briefly.
constexpr std::size_t kBatchLines = 64;
}  // namespace

// `thread_` is declared last, so every member that `run` uses exists before the thread starts. A
// capacity of 0 becomes 1, or `push` would pop from an empty queue.
AsyncLogWriter::AsyncLogWriter(std::vector<spdlog::sink_ptr> sinks, std::size_t capacity,
                               Timing timing)
    : sinks_(std::move(sinks)),
      capacity_(std::max<std::size_t>(capacity, 1)),
      timing_(timing),
      thread_([this] { run(); }) {}

AsyncLogWriter::~AsyncLogWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_writer_.notify_one();
  thread_.join();
}

void AsyncLogWriter::push(spdlog::level::level_enum level, std::string text) {
  const auto now = spdlog::log_clock::now();
  bool was_empty = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    if (queue_.size() >= capacity_) {
      queue_.pop_front();
      ++dropped_;
    }
    was_empty = queue_.empty();
    queue_.push_back(Line{++pushed_, now, level, std::move(text)});
  }
  // The writer sleeps only on an empty queue.
  if (was_empty) wake_writer_.notify_one();
}

void AsyncLogWriter::flush() {
  std::unique_lock lock(mutex_);
  const auto target = pushed_;
  if (flushed_upto_ >= target) return;
  flush_wanted_ = std::max(flush_wanted_, target);
  wake_writer_.notify_one();
  flushed_.wait(lock, [&] { return flushed_upto_ >= target; });
}

std::uint64_t AsyncLogWriter::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

std::size_t AsyncLogWriter::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void AsyncLogWriter::run() {
  std::vector<Line> batch;
  batch.reserve(kBatchLines);
  bool unflushed = false;
  auto next_flush = std::chrono::steady_clock::now() + timing_.flush_period;

  std::unique_lock lock(mutex_);
  while (true) {
    auto ready = [&] { return stopping_ || !queue_.empty() || flush_wanted_ > flushed_upto_; };
    if (unflushed) {
      wake_writer_.wait_until(lock, next_flush, ready);
    } else {
      wake_writer_.wait(lock, ready);
    }

    // Zero when only a flush request or the deadline woke the thread; the empty batch still
    // reaches the flush below.
    const std::size_t count = std::min(queue_.size(), kBatchLines);
    for (std::size_t i = 0; i < count; ++i) {
      batch.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    // Once this batch is written, every line up to here is written or dropped.
    const std::uint64_t handled = queue_.empty() ? pushed_ : queue_.front().sequence - 1;
    const bool flush_requested = flush_wanted_ > flushed_upto_ && handled >= flush_wanted_;
    // `push` refuses lines once `stopping_` is set, so an empty queue here cannot fill again.
    const bool last_pass = stopping_ && queue_.empty();
    lock.unlock();

    bool urgent = false;
    for (const auto& line : batch) {
      write(line);
      urgent = urgent || line.level >= timing_.flush_level;
    }
    unflushed = unflushed || !batch.empty();
    batch.clear();

    const auto now = std::chrono::steady_clock::now();
    if (unflushed && (urgent || flush_requested || last_pass || now >= next_flush)) {
      flush_sinks();
      unflushed = false;
    }
    // The deadline stands still while written lines await a flush, so a steady stream cannot
    // postpone it.
    if (!unflushed) next_flush = now + timing_.flush_period;

    lock.lock();
    if (!unflushed && handled > flushed_upto_) {
      flushed_upto_ = handled;
      flushed_.notify_all();
    }
    if (last_pass) return;
  }
}

void AsyncLogWriter::write(const Line& line) {
  // The message only views `line.text`, which the batch keeps alive, and carries the time taken in
  // `push`, not the time of writing.
  const spdlog::details::log_msg message(line.time, spdlog::source_loc{}, spdlog::string_view_t{},
                                         line.level,
                                         spdlog::string_view_t(line.text.data(), line.text.size()));
  for (const auto& sink : sinks_) {
    if (!sink->should_log(line.level)) continue;
    try {
      sink->log(message);
    } catch (...) {
      // A line that cannot be written is lost; logging never changes the program.
    }
  }
}

void AsyncLogWriter::flush_sinks() {
  for (const auto& sink : sinks_) {
    // Caught per sink, so one failure neither skips the other sinks nor leaves a `flush` caller
    // waiting.
    try {
      sink->flush();
    } catch (...) {
    }
  }
}

}  // namespace norvel
