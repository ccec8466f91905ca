#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "state/app_error.hpp"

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

// The windows as the core sees them, by label ("main", "login", "onboarding").
// Implemented by the Qt shell; tests use a fake.
//
// window_exists may be asked from any thread and answers at once. The other
// calls come from command tasks on the blocking pool, never from the main
// thread: each one carries its work out on the main thread and returns when
// that work is done, with its outcome.
class WindowHost {
 public:
  virtual ~WindowHost() = default;
  virtual bool window_exists(std::string_view label) const = 0;

  // Shows the main window, creating it when missing; a window whose page has
  // not reported yet stays hidden until it does.
  virtual Status show_main() = 0;
  // Hides the main window to the tray; nothing to do when it does not exist.
  virtual Status hide_main_to_tray() = 0;
  // Opens the onboarding window, or brings the open one to the front.
  virtual Status open_onboarding() = 0;
  // Sends a close request to the window; the platform's error text when the
  // request failed.
  virtual std::optional<std::string> request_close(std::string_view label) = 0;
  // The page of window `label` has rendered for the first time.
  virtual void page_loaded(std::string_view label) = 0;
  // Puts text on the system clipboard, for pages whose own clipboard access
  // the web engine refuses.
  virtual Status copy_text(const std::string& text) = 0;
  // Starts the clean quit (engine stop, then exit) and returns at once; a
  // second request while one runs does nothing.
  virtual void clean_quit() = 0;
};

}  // namespace norvel
