#pragma once

#include <cstddef>
#include <string_view>

#include "core/profile/yaml/document.hpp"
#include "core/profile/yaml/error.hpp"
#include "state/expected.hpp"

namespace norvel::yaml {

struct ParseOptions {
  // Fold "<<" merge keys into their mappings (see Node::apply_merge_key), as
  // the engine's own reader does, so lookups see the inherited keys.
  bool resolve_merge_keys = false;
};

// Collections may nest this deep; deeper input is refused.
inline constexpr std::size_t kMaxDepth = 256;

// What aliases may copy: aliases are expanded into copies while reading, and
// a few bytes of input can otherwise ask for billions of nodes.
struct AliasBudget {
  std::size_t nodes;
  std::size_t text_bytes;
};
AliasBudget alias_budget(std::size_t input_size) noexcept;

// Reads the first document of the text into a tree, keeping every scalar's
// text, style and tag. Aliases become copies of their anchored node. A key
// written twice in one mapping keeps its first place and its last value.
// An empty stream gives a null root.
Expected<Document, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace norvel::yaml
