#pragma once

#include <optional>
#include <string>
#include <string_view>

// The flag and region a node's name starts with.
namespace norvel::commands::nodes {

struct FlagAndRegion {
  std::optional<std::string> flag;    // two regional-indicator symbols
  std::optional<std::string> region;  // the region's Chinese name
};

// A leading flag emoji, or a two-capital code after leading white space and
// opening brackets ("[HK]", "【SG", "  US-"); a third letter cancels the code.
FlagAndRegion node_flag_and_region(std::string_view name);

// The Chinese name of a two-letter code, compared upper-cased.
std::optional<std::string> region_name(std::string_view code);

}  // namespace norvel::commands::nodes
