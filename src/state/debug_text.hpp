#pragma once

#include <string>
#include <string_view>

namespace norvel {

// Text quoted the way debug forms print it: in double quotes, with quotes,
// backslashes and control characters escaped, so a line break in a value
// never splits a log line.
std::string debug_quote(std::string_view text);

}  // namespace norvel
