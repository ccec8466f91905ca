#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

namespace norvel::yaml {

// Owns the bytes of every scalar and tag of one document in a few large
// blocks, so a node refers to its text without a heap block of its own.
// Blocks never move, so views stay valid when the store itself is moved.
class TextStore {
 public:
  TextStore() = default;
  TextStore(const TextStore&) = delete;
  TextStore& operator=(const TextStore&) = delete;
  TextStore(TextStore&&) noexcept = default;
  TextStore& operator=(TextStore&&) noexcept = default;

  // Makes room for at least this many bytes in the current block, so a
  // reader that knows its input size copies into one block.
  void reserve(std::size_t bytes);
  // Copies the text in and returns the stored copy.
  std::string_view keep(std::string_view text);
  // Copies the text into a block of its own and returns the copy, which is
  // followed by a line feed outside the view: a reader that points its
  // scalars into its input keeps it whole, and scans lines without
  // checking for the end at every byte.
  std::string_view keep_whole(std::string_view text);

 private:
  static constexpr std::size_t kBlockSize = 64 * 1024;

  std::vector<std::unique_ptr<char[]>> blocks_;
  char* free_ = nullptr;
  std::size_t left_ = 0;
};

}  // namespace norvel::yaml
