#include "core/profile/yaml/parse.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "core/profile/yaml/fast_reader.hpp"
#include "core/profile/yaml/libyaml_reader.hpp"

namespace norvel::yaml {

AliasBudget alias_budget(std::size_t input_size) noexcept {
  constexpr std::size_t kMaxNodes = 1'000'000;
  constexpr std::size_t kMaxBytes = 64 * 1024 * 1024;
  return {std::min(kMaxNodes, 10'000 + 10 * input_size),
          std::min(kMaxBytes, 1024 * 1024 + 16 * input_size)};
}

Expected<Document, Error> parse(std::string_view text, const ParseOptions& options) {
  // Subscriptions are nearly always in the shapes the fast reader knows;
  // libyaml reads the rest and reports the errors.
  if (std::optional<Document> doc = fast_read(text, options)) return std::move(*doc);
  return read_with_libyaml(text, options);
}

}  // namespace norvel::yaml
