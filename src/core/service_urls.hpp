#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace norvel {

// Without surrounding white space (a URL pasted or stored with a newline).
std::string_view trim_space(std::string_view text);

// Trims surrounding white space and every trailing "/".
std::string normalize_url_text(std::string_view text);

// The service's API bases in slot order (primary, backup, second backup),
// each from the first non-empty source: the run-time VITE_* variable, the
// same variable's value at build time, the run-time XBOARD_* variable, the
// built-in default. Duplicates are dropped.
std::vector<std::string> service_base_urls();

}  // namespace norvel
