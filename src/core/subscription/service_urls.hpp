#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/expected.hpp"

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

// The walk over a list of addresses (service bases, or URLs derived from
// them): tries `attempt(url)` in order and returns the first success. A
// failure that `goes_on` accepts is handed to `skipped(url, error)` for its
// log line and the next address is tried; any other failure ends the walk
// with it. When every address failed, the last failure; `none` when the list
// was empty.
template <class T, class E, class Attempt, class GoesOn, class Skipped>
Expected<T, E> first_success(const std::vector<std::string>& urls, Attempt&& attempt,
                             GoesOn&& goes_on, Skipped&& skipped, E none) {
  std::optional<E> last;
  for (const auto& url : urls) {
    Expected<T, E> outcome = attempt(url);
    if (outcome) return outcome;
    if (!goes_on(outcome.error())) return outcome;
    skipped(url, outcome.error());
    last = std::move(outcome).error();
  }
  return unexpected(last ? std::move(*last) : std::move(none));
}

}  // namespace norvel
