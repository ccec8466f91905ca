#pragma once

#include <string_view>

namespace norvel {

// The selector group every runtime profile carries; all traffic leaves
// through the member it points at.
inline constexpr std::string_view kSelectorGroup = "PROXY";

}  // namespace norvel
