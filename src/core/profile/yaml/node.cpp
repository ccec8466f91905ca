/*
 * Works out what a scalar means from its tag, style and text, and looks up, edits and compares
 * collections. A mapping stores keys and values interleaved in children_, entry i at 2i and 2i +
 * 1, so its operations move in pairs. Key lookup, duplicate removal and merging compare scalar
 * keys by text alone and leave collection keys distinct. Their temporary sets hold views into the
 * document's storage, not into nodes, so they stay valid while nodes are moved.
 */
#include "core/profile/yaml/node.hpp"

#include <algorithm>
#include <iterator>
#include <unordered_map>
#include <unordered_set>

namespace norvel::yaml {
namespace {

// Pairwise comparison beats hashing for the handful of keys most mappings have.
constexpr std::size_t kSmallMapping = 16;

}  // namespace

// An explicit tag outranks the style: a quoted "12" tagged as an int still reads as Int. A tag
// whose text does not fit gives Tagged, so the typed getters return nothing for it.
ValueType Node::type() const noexcept {
  if (kind_ == NodeKind::Sequence) return ValueType::Sequence;
  if (kind_ == NodeKind::Mapping) return ValueType::Mapping;
  if (tag_.empty()) return style_ == ScalarStyle::Plain ? resolve_plain(text_) : ValueType::String;
  if (tag_ == kStrTag || tag_ == kNonSpecificTag) return ValueType::String;
  if (tag_ == kNullTag) return ValueType::Null;
  if (tag_ == kBoolTag) return parse_bool(text_) ? ValueType::Bool : ValueType::Tagged;
  ValueType plain = resolve_plain(text_);
  if (tag_ == kIntTag) return plain == ValueType::Int ? ValueType::Int : ValueType::Tagged;
  if (tag_ == kFloatTag) {
    // Integer text under a float tag counts as Float, so as_double() accepts it while as_int()
    // does not.
    return plain == ValueType::Float || plain == ValueType::Int ? ValueType::Float
                                                                : ValueType::Tagged;
  }
  return ValueType::Tagged;
}

// Tells a missing value from an empty one: an empty plain scalar is null and gives nothing, a
// quoted "" gives empty text.
std::optional<std::string_view> Node::as_string() const noexcept {
  if (!is_scalar() || is_null()) return std::nullopt;
  return text_;
}

std::optional<std::string_view> Node::string_value() const noexcept {
  if (type() != ValueType::String) return std::nullopt;
  return text_;
}

std::optional<std::int64_t> Node::as_int() const noexcept {
  if (type() != ValueType::Int) return std::nullopt;
  return parse_int(text_);
}

std::optional<double> Node::as_double() const noexcept {
  switch (type()) {
    case ValueType::Float:
      return parse_float(text_);
    case ValueType::Int:
      if (auto value = parse_int(text_)) return static_cast<double>(*value);
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<bool> Node::as_bool() const noexcept {
  if (type() != ValueType::Bool) return std::nullopt;
  return parse_bool(text_);
}

std::size_t Node::size() const noexcept {
  return is_mapping() ? children_.size() / 2 : children_.size();
}

// The span points into children_, so adding or removing items can invalidate it. A mapping gives
// an empty span, not its interleaved keys and values.
std::span<Node> Node::items() noexcept {
  if (!is_sequence()) return {};
  return children_;
}

std::span<const Node> Node::items() const noexcept {
  if (!is_sequence()) return {};
  return children_;
}

void Node::push_back(Node item) {
  assert(is_sequence());
  children_.push_back(std::move(item));
}

void Node::insert(std::size_t index, Node item) {
  assert(is_sequence() && index <= children_.size());
  children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
}

Node* Node::find(std::string_view key) noexcept {
  return const_cast<Node*>(std::as_const(*this).find(key));
}

// A linear scan over the even slots, which hold the keys. The returned pointer goes stale once
// entries are added or removed.
const Node* Node::find(std::string_view key) const noexcept {
  if (!is_mapping()) return nullptr;
  for (std::size_t i = 0; i < children_.size(); i += 2) {
    const Node& candidate = children_[i];
    if (candidate.is_scalar() && candidate.text_ == key) return &children_[i + 1];
  }
  return nullptr;
}

// On a match the old key stays, with its own style and tag, and the new key is dropped. A
// collection key is always appended.
void Node::set(Node key, Node value) {
  assert(is_mapping());
  if (key.is_scalar()) {
    if (Node* existing = find(key.text_)) {
      *existing = std::move(value);
      return;
    }
  }
  append(std::move(key), std::move(value));
}

void Node::append(Node key, Node value) {
  assert(is_mapping());
  children_.push_back(std::move(key));
  children_.push_back(std::move(value));
}

// Looks for a repeat first without moving anything, so the usual mapping without one is left as it
// is; only a repeat leads to a rebuild.
std::size_t Node::remove_duplicate_keys() {
  assert(is_mapping());
  std::size_t entries = size();
  if (entries < 2) return 0;

  bool duplicated = false;
  if (entries <= kSmallMapping) {
    // At most 16 entries get here, so this is 120 comparisons at worst.
    for (std::size_t i = 0; i < entries && !duplicated; ++i) {
      const Node& a = key_at(i);
      if (!a.is_scalar()) continue;
      for (std::size_t j = i + 1; j < entries; ++j) {
        const Node& b = key_at(j);
        if (b.is_scalar() && a.text_ == b.text_) {
          duplicated = true;
          break;
        }
      }
    }
  } else {
    std::unordered_set<std::string_view> seen;
    seen.reserve(entries);
    for (std::size_t i = 0; i < entries && !duplicated; ++i) {
      if (key_at(i).is_scalar()) duplicated = !seen.insert(key_at(i).text_).second;
    }
  }
  if (!duplicated) return 0;

  std::unordered_map<std::string_view, std::size_t> first_entry;
  std::vector<Node> kept;
  kept.reserve(children_.size());
  for (std::size_t i = 0; i < entries; ++i) {
    Node& key = children_[2 * i];
    Node& value = children_[2 * i + 1];
    if (key.is_scalar()) {
      // Remembers where the key's entry sits in kept. For {a: 1, b: 2, a: 3} the third entry finds
      // a at 0 and overwrites kept[1], giving {a: 3, b: 2} and a return value of 1.
      auto [at, fresh] = first_entry.try_emplace(key.text_, kept.size() / 2);
      if (!fresh) {
        kept[2 * at->second + 1] = std::move(value);
        continue;
      }
    }
    kept.push_back(std::move(key));
    kept.push_back(std::move(value));
  }
  children_ = std::move(kept);
  return entries - size();
}

bool Node::is_merge_key() const noexcept {
  if (!is_scalar() || text_ != "<<") return false;
  return (tag_.empty() && style_ == ScalarStyle::Plain) || tag_ == kMergeTag;
}

// Handles the first merge key only. For {a: 1, <<: {a: 9, b: 2}, c: 3} the result is {a: 1, b: 2,
// c: 3}.
bool Node::apply_merge_key() {
  assert(is_mapping());
  std::size_t entries = size();
  std::size_t merge_entry = entries;
  for (std::size_t i = 0; i < entries; ++i) {
    if (key_at(i).is_merge_key()) {
      merge_entry = i;
      break;
    }
  }
  if (merge_entry == entries) return false;

  Node& merged_value = value_at(merge_entry);
  std::vector<Node*> sources;
  if (merged_value.is_mapping()) {
    sources.push_back(&merged_value);
  } else if (merged_value.is_sequence()) {
    for (Node& item : merged_value.children_) {
      // Every source is checked before anything moves, so a refusal leaves the mapping untouched.
      if (!item.is_mapping()) return false;
      sources.push_back(&item);
    }
  } else {
    return false;
  }

  // The mapping's own keys go in first, so they win even when written after the merge key.
  std::unordered_set<std::string_view> present;
  for (std::size_t i = 0; i < entries; ++i) {
    if (i != merge_entry && key_at(i).is_scalar()) present.insert(key_at(i).text_);
  }
  std::vector<Node> inherited;
  for (Node* source : sources) {
    for (std::size_t i = 0; i < source->size(); ++i) {
      Node& key = source->key_at(i);
      // Inserting as it goes makes an earlier source win over a later one.
      if (key.is_scalar() && !present.insert(key.text_).second) continue;
      inherited.push_back(std::move(key));
      inherited.push_back(std::move(source->value_at(i)));
    }
  }

  std::vector<Node> merged;
  // The merge key and its value leave, hence the 2 subtracted.
  merged.reserve(children_.size() - 2 + inherited.size());
  auto merge_at = children_.begin() + static_cast<std::ptrdiff_t>(2 * merge_entry);
  std::move(children_.begin(), merge_at, std::back_inserter(merged));
  std::move(inherited.begin(), inherited.end(), std::back_inserter(merged));
  std::move(merge_at + 2, children_.end(), std::back_inserter(merged));
  children_ = std::move(merged);
  return true;
}

// Order counts: mappings with the same entries in a different order are not equivalent.
bool equivalent(const Node& a, const Node& b) noexcept {
  if (a.kind() != b.kind() || a.tag() != b.tag()) return false;
  // Comparing types catches a plain 8080 that came back quoted: same text, but no longer a number.
  if (a.is_scalar()) return a.text() == b.text() && a.type() == b.type();
  if (a.size() != b.size()) return false;
  if (a.is_sequence()) {
    // The size check above matters here, because this form of std::equal reads as many items from
    // b as a has.
    return std::equal(a.items().begin(), a.items().end(), b.items().begin(), equivalent);
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!equivalent(a.key_at(i), b.key_at(i)) || !equivalent(a.value_at(i), b.value_at(i))) {
      return false;
    }
  }
  return true;
}

}  // namespace norvel::yaml
