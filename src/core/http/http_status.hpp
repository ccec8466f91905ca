#pragma once

#include <string>

namespace norvel {

// "401 Unauthorized": the status number and its standard reason phrase, the
// way error messages print a response status. HTTP/2 answers carry no
// phrase of their own, so the phrase always comes from this table.
std::string status_with_reason(long status);

}  // namespace norvel
