#pragma once

#include <cassert>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/profile/yaml/core_schema.hpp"

namespace norvel::yaml {

namespace detail {
class Composer;
class FastReader;
}  // namespace detail

enum class NodeKind : std::uint8_t { Scalar, Sequence, Mapping };
enum class ScalarStyle : std::uint8_t { Plain, SingleQuoted, DoubleQuoted, Literal, Folded };

// One node of a document tree: a scalar with its text, style and tag, or a
// sequence, or a mapping that keeps its keys in insertion order. Texts and
// tags are views into the owning Document's storage, so a node is only valid
// while its document lives, and nodes are created through the Document.
//
// Calling a sequence or mapping member on a node of another kind is a
// programming error (asserted); lookups simply find nothing.
class Node {
 public:
  // An empty plain scalar, which reads as null.
  Node() noexcept = default;

  NodeKind kind() const noexcept { return kind_; }
  bool is_scalar() const noexcept { return kind_ == NodeKind::Scalar; }
  bool is_sequence() const noexcept { return kind_ == NodeKind::Sequence; }
  bool is_mapping() const noexcept { return kind_ == NodeKind::Mapping; }
  // The full tag ("tag:yaml.org,2002:str", "!local", "!"), empty when none was written.
  std::string_view tag() const noexcept { return tag_; }

  // --- scalars ---------------------------------------------------------
  // The text as written (after unquoting), whatever it means.
  std::string_view text() const noexcept { return text_; }
  ScalarStyle style() const noexcept { return style_; }
  // The reader found this text as a plain scalar on one line, so it can be
  // written plain again without checking it (the reader validated it).
  bool read_as_plain_line() const noexcept { return read_as_plain_line_; }
  // What the node means: core-schema resolution for untagged plain scalars,
  // string for quoted and block ones, the tag's type where a tag says so.
  ValueType type() const noexcept;
  bool is_null() const noexcept {
    if (!is_scalar()) return false;
    if (tag_.empty()) return style_ == ScalarStyle::Plain && is_null_text(text_);
    return type() == ValueType::Null;
  }
  // The text of any scalar that is not null (numbers and booleans included).
  std::optional<std::string_view> as_string() const noexcept;
  // The text only when the scalar reads as a string: "8080" quoted yes, 8080 plain no.
  std::optional<std::string_view> string_value() const noexcept;
  std::optional<std::int64_t> as_int() const noexcept;
  // Floats, and integers as floats.
  std::optional<double> as_double() const noexcept;
  std::optional<bool> as_bool() const noexcept;

  // --- collections -----------------------------------------------------
  // Items of a sequence, entries of a mapping; 0 for a scalar.
  std::size_t size() const noexcept;
  bool empty() const noexcept { return children_.empty(); }

  // --- sequences -------------------------------------------------------
  std::span<Node> items() noexcept;
  std::span<const Node> items() const noexcept;
  void push_back(Node item);
  void insert(std::size_t index, Node item);
  // Removes the items the predicate picks; returns how many.
  template <class Pred>
  std::size_t erase_items_if(Pred pred);

  // --- mappings --------------------------------------------------------
  Node& key_at(std::size_t entry) noexcept {
    assert(is_mapping() && entry < size());
    return children_[2 * entry];
  }
  const Node& key_at(std::size_t entry) const noexcept {
    assert(is_mapping() && entry < size());
    return children_[2 * entry];
  }
  Node& value_at(std::size_t entry) noexcept {
    assert(is_mapping() && entry < size());
    return children_[2 * entry + 1];
  }
  const Node& value_at(std::size_t entry) const noexcept {
    assert(is_mapping() && entry < size());
    return children_[2 * entry + 1];
  }
  // The value of the first scalar key with this text, whatever the key's style.
  Node* find(std::string_view key) noexcept;
  const Node* find(std::string_view key) const noexcept;
  // Replaces the value of an existing key where it stands; a new key goes to the end.
  void set(Node key, Node value);
  // Adds an entry at the end without looking for the key.
  void append(Node key, Node value);
  // Removes the entries the predicate picks, called as pred(key, value); returns how many.
  template <class Pred>
  std::size_t erase_entries_if(Pred pred);
  // Collapses keys written more than once: the last value wins, in the place
  // of the first occurrence (the same outcome as set()). Scalar keys are the
  // same when their texts are; collection keys are never merged. Returns how
  // many entries went away.
  std::size_t remove_duplicate_keys();
  // Resolves a "<<" merge key the way YAML readers that support it do: the
  // merged mapping's entries (or those of each mapping in a merged sequence,
  // earlier ones first) take the merge key's place, except keys the mapping
  // already has. A merge key whose value is not a mapping or a sequence of
  // mappings stays as an ordinary key. Returns whether anything was merged.
  bool apply_merge_key();

  // Whether the key is a merge key: a plain "<<" without a tag, or tagged !!merge.
  bool is_merge_key() const noexcept;

 private:
  friend class Document;
  // The readers fill children in one go, sized exactly.
  friend class detail::Composer;
  friend class detail::FastReader;
  Node(NodeKind kind, ScalarStyle style, std::string_view text, std::string_view tag) noexcept
      : text_(text), tag_(tag), kind_(kind), style_(style) {}

  std::vector<Node> children_;  // sequence items, or mapping keys and values interleaved
  std::string_view text_;
  std::string_view tag_;
  NodeKind kind_ = NodeKind::Scalar;
  ScalarStyle style_ = ScalarStyle::Plain;
  bool read_as_plain_line_ = false;
};

// Same structure, tags and texts, and every scalar reads as the same type;
// scalar styles may differ. Meant for checking that a round trip kept the meaning.
bool equivalent(const Node& a, const Node& b) noexcept;

template <class Pred>
std::size_t Node::erase_items_if(Pred pred) {
  assert(is_sequence());
  return std::erase_if(children_, pred);
}

template <class Pred>
std::size_t Node::erase_entries_if(Pred pred) {
  assert(is_mapping());
  std::size_t kept = 0;
  std::size_t entries = children_.size() / 2;
  for (std::size_t i = 0; i < entries; ++i) {
    if (pred(std::as_const(children_[2 * i]), children_[2 * i + 1])) continue;
    if (kept != i) {
      children_[2 * kept] = std::move(children_[2 * i]);
      children_[2 * kept + 1] = std::move(children_[2 * i + 1]);
    }
    ++kept;
  }
  children_.erase(children_.begin() + static_cast<std::ptrdiff_t>(2 * kept), children_.end());
  return entries - kept;
}

}  // namespace norvel::yaml
