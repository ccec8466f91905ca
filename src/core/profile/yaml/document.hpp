#pragma once

#include <string_view>

#include "core/profile/yaml/node.hpp"
#include "core/profile/yaml/text_store.hpp"

namespace norvel::yaml {

// A document tree and the storage its texts live in. Nodes made by one
// document may be moved or copied anywhere inside it, never into another.
class Document {
 public:
  Document() = default;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  Document(Document&&) noexcept = default;
  Document& operator=(Document&&) noexcept = default;

  Node& root() noexcept { return root_; }
  const Node& root() const noexcept { return root_; }

  // A scalar with a copy of the text (and tag).
  Node scalar(std::string_view text, ScalarStyle style = ScalarStyle::Plain,
              std::string_view tag = {});
  // A scalar that reads as this string: plain when the text reads as a
  // string anyway, double-quoted otherwise ("0123", "true", "").
  Node string(std::string_view text);
  Node sequence(std::string_view tag = {});
  Node mapping(std::string_view tag = {});

  // Room for this many bytes of text, for a reader that knows its input size.
  void reserve_text(std::size_t bytes) { text_.reserve(bytes); }
  // A copy of a reader's whole input, followed by a line feed outside the
  // view (see TextStore::keep_whole); scalars may refer into it.
  std::string_view keep_input(std::string_view text) { return text_.keep_whole(text); }

 private:
  TextStore text_;
  Node root_;
};

}  // namespace norvel::yaml
