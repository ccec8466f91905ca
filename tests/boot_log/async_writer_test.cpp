/*
 * Drives AsyncLogWriter with a sink that can block inside a write, so lines pile up behind it on
 * demand. The tests close the gate, push one line, wait until the writer is stuck in that write,
 * and only then push the lines whose queueing they measure. Opening the gate and calling flush()
 * lets the backlog through before the sink's record is read. The gate, its flags and the record
 * share one mutex inside the sink.
 */
#include "boot_log/async_writer.hpp"

#include <gtest/gtest.h>
#include <malloc.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/async_run.hpp"

namespace norvel {
namespace {

// Keeps (or only counts) the messages it is given; can be told to hold the
// writer inside a write until released.
class GatedSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit GatedSink(bool keep_messages = true) : keep_messages_(keep_messages) {}

  void close_gate() {
    std::lock_guard lock(gate_mutex_);
    open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lock(gate_mutex_);
      open_ = true;
    }
    gate_.notify_all();
  }
  bool writer_waiting() {
    std::lock_guard lock(gate_mutex_);
    return waiting_;
  }
  std::vector<std::string> messages() {
    std::lock_guard lock(gate_mutex_);
    return messages_;
  }
  std::size_t count() {
    std::lock_guard lock(gate_mutex_);
    return count_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& message) override {
    std::unique_lock lock(gate_mutex_);
    // Recorded before the gate is looked at, so a held line already shows in count() and
    // messages() while its write is still blocked.
    ++count_;
    if (keep_messages_) messages_.emplace_back(message.payload.data(), message.payload.size());
    // Set under the lock that wait() gives up, so a caller that reads true knows the writer has
    // left the queue and is parked here.
    waiting_ = !open_;
    gate_.wait(lock, [this] { return open_; });
    waiting_ = false;
  }
  void flush_() override {}

 private:
  const bool keep_messages_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool open_ = true;
  bool waiting_ = false;
  std::vector<std::string> messages_;
  std::size_t count_ = 0;
};

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes export it; GCC ships no header declaring it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

// Bytes allocated on the heap by the whole process. The sanitizers bring
// their own allocator, which malloc's own statistics do not see.
long long heap_in_use() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  // Large blocks are mapped outside the arenas and counted only in hblkhd, so both figures are
  // needed.
  const auto info = ::mallinfo2();
  return static_cast<long long>(info.uordblks + info.hblkhd);
#endif
}

TEST(AsyncLogWriter, PastItsBoundTheOldestWaitingLinesAreDropped) {
  auto sink = std::make_shared<GatedSink>();
  AsyncLogWriter writer({sink}, 3, {});
  sink->close_gate();
  writer.push(spdlog::level::info, "held");
  // The held line must be out of the queue first, or it would take one of the three places and
  // shift the counts below.
  ASSERT_TRUE(testing::eventually([&] { return sink->writer_waiting(); }));
  // With a bound of 3, a, b and c fill the queue, d pushes out a and e pushes out b: two dropped,
  // three waiting.
  for (const char* text : {"a", "b", "c", "d", "e"}) writer.push(spdlog::level::info, text);
  EXPECT_EQ(writer.waiting(), 3u);
  EXPECT_EQ(writer.dropped(), 2u);
  sink->open_gate();
  writer.flush();
  EXPECT_EQ(sink->messages(), (std::vector<std::string>{"held", "c", "d", "e"}));
}

// The bound is large (128000 lines): memory must follow the lines waiting,
// not the bound, and go back once they are written.
TEST(AsyncLogWriter, HoldsMemoryOnlyForWaitingLines) {
  constexpr long long kSlack = 256 * 1024;
  constexpr int kBurst = 20000;
  constexpr std::size_t kLineBytes = 200;
  // Counting only: kept copies would stay on the heap and hide whether the writer released its
  // own.
  auto sink = std::make_shared<GatedSink>(/*keep_messages=*/false);
  const auto before = heap_in_use();
  AsyncLogWriter writer({sink}, 128000, {});
  // Even one 8-byte pointer per line of the bound would take 1024000 bytes, far over the 262144 of
  // slack.
  EXPECT_LT(heap_in_use() - before, kSlack) << "nothing set aside for the bound";

  sink->close_gate();
  writer.push(spdlog::level::info, "held");
  ASSERT_TRUE(testing::eventually([&] { return sink->writer_waiting(); }));
  const auto idle = heap_in_use();
  for (int i = 0; i < kBurst; ++i) writer.push(spdlog::level::debug, std::string(kLineBytes, 'x'));
  EXPECT_GT(heap_in_use() - idle, static_cast<long long>(kBurst * kLineBytes))
      << "the burst waits in memory while the writer is held";

  sink->open_gate();
  writer.flush();
  EXPECT_EQ(sink->count(), static_cast<std::size_t>(kBurst) + 1);
  EXPECT_LT(heap_in_use() - idle, kSlack) << "written lines give their memory back";
}

TEST(AsyncLogWriter, FlushWaitsForEveryEarlierLineAndTheDestructorWritesTheRest) {
  auto sink = std::make_shared<GatedSink>();
  {
    AsyncLogWriter writer({sink}, 1000, {});
    for (int i = 0; i < 500; ++i) writer.push(spdlog::level::info, std::to_string(i));
    writer.flush();
    EXPECT_EQ(sink->messages().size(), 500u);
    // Not flushed: the closing brace destroys the writer, which has to write these 100 lines
    // itself.
    for (int i = 500; i < 600; ++i) writer.push(spdlog::level::info, std::to_string(i));
  }
  const auto messages = sink->messages();
  ASSERT_EQ(messages.size(), 600u);
  for (int i = 0; i < 600; ++i) EXPECT_EQ(messages[static_cast<std::size_t>(i)], std::to_string(i));
}

}  // namespace
}  // namespace norvel
