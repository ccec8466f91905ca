#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvel {

// Delivers one named event with a JSON payload to every page of every window.
// Implemented by the Qt shell; tests use a recording fake.
class Broadcaster {
 public:
  virtual ~Broadcaster() = default;
  // An error text when the event could not be handed over, nothing otherwise.
  virtual std::optional<std::string> broadcast(std::string_view event,
                                               const std::string& payload_json) = 0;
};

// What the core needs to know about windows, by label ("main", "login", "onboarding").
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool window_exists(std::string_view label) const = 0;
};

}  // namespace norvel
