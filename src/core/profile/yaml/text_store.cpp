#include "core/profile/yaml/text_store.hpp"

#include <algorithm>
#include <cstring>

namespace norvel::yaml {

void TextStore::reserve(std::size_t bytes) {
  if (bytes <= left_) return;
  blocks_.push_back(std::make_unique_for_overwrite<char[]>(bytes));
  free_ = blocks_.back().get();
  left_ = bytes;
}

std::string_view TextStore::keep(std::string_view text) {
  if (text.empty()) return {};
  if (text.size() > left_) reserve(std::max(kBlockSize, text.size()));
  char* copy = free_;
  std::memcpy(copy, text.data(), text.size());
  free_ += text.size();
  left_ -= text.size();
  return {copy, text.size()};
}

}  // namespace norvel::yaml
