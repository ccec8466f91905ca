#pragma once

#include <string>

#include "core/profile/yaml/error.hpp"
#include "core/profile/yaml/node.hpp"
#include "state/expected.hpp"

namespace norvel::yaml {

// Writes the tree as one block-style YAML document, UTF-8 and unescaped
// wherever YAML allows it. Every scalar keeps its text, its tag and, when
// the text can be written that way, its style; a text its style cannot
// carry is double-quoted, which keeps the meaning (a plain scalar whose text
// cannot be written plain always reads as a string). Empty collections are
// written [] and {}. Fails only on text that is not UTF-8. `expected_bytes`
// sizes the output once (a document read from text writes about as much).
Expected<std::string, Error> emit(const Node& root, std::size_t expected_bytes = 0);

}  // namespace norvel::yaml
