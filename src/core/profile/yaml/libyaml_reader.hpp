#pragma once

#include <string_view>

#include "core/profile/yaml/document.hpp"
#include "core/profile/yaml/error.hpp"
#include "core/profile/yaml/parse.hpp"
#include "state/expected.hpp"

namespace norvel::yaml {

// Reads any YAML through libyaml's events, with the contract of parse():
// the reader for everything the fast reader leaves alone, and the
// reference its trees are checked against.
Expected<Document, Error> read_with_libyaml(std::string_view text, const ParseOptions& options);

}  // namespace norvel::yaml
