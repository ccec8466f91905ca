#pragma once

#include <optional>
#include <string_view>

#include "core/profile/yaml/document.hpp"
#include "core/profile/yaml/parse.hpp"

namespace norvel::yaml {

// Reads the shapes service panels write straight from the bytes, several
// times faster than libyaml: block mappings and sequences, and flow
// collections and scalars that each fit on one line, with comments.
// Gives exactly the tree read_with_libyaml() gives, or nothing when the text
// has anything else (anchors, tags, block or multi-line scalars, tabs, CR,
// document markers, ...), which includes every text libyaml refuses.
std::optional<Document> fast_read(std::string_view text, const ParseOptions& options);

}  // namespace norvel::yaml
