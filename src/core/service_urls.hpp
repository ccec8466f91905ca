#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel {

// Trims surrounding white space and every trailing "/".
std::string normalize_url_text(std::string_view text);

// The service's API bases in slot order (primary, backup, second backup),
// each from the first non-empty source: the run-time VITE_* variable, the
// same variable's value at build time, the run-time XBOARD_* variable, the
// built-in default. Duplicates are dropped.
std::vector<std::string> service_base_urls();

}  // namespace norvel
