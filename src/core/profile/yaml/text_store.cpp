/*
 * Hands out space from the current block by advancing a pointer, and starts another block when a
 * text does not fit.
 */
#include "core/profile/yaml/text_store.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace norvel::yaml {

// Switching blocks abandons the room left in the old one, but its texts stay owned and valid.
void TextStore::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  free_ = blocks_.back().get();
  left_ = bytes;
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  // A text above 64 KiB gets a block of exactly its size.
  if (text.size() > left_) reserve(std::max(kBlockSize, text.size()));
  char* copy = free_;
  std::memcpy(copy, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return {copy, text.size()};
}

std::string_view TextStore::keep_whole(std::string_view text) {
  // A block on the side: the current block keeps its room for keep().
  auto block = std::make_unique_for_overwrite<char[]>(text.size() + 1);
  if (!text.empty()) std::memcpy(block.get(), text.data(), text.size());
  block[text.size()] = '\n';
  blocks_.push_back(std::move(block));
  return {blocks_.back().get(), text.size()};
}

}  // namespace norvel::yaml
