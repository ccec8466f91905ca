#pragma once

#include <functional>
#include <string>
#include <vector>

namespace norvel::shell {

struct DialogSpec {
  std::string title;
  std::string text;
  std::vector<std::string> buttons;  // left to right as the user reads them
};

// The index of the button chosen, or -1 when the dialog was dismissed.
using DialogAnswer = std::function<void(int)>;

// Shows a native message dialog without blocking the main thread; `answered`
// runs on the main thread once the user has chosen. Main thread only.
void show_message_dialog(const DialogSpec& spec, DialogAnswer answered);

}  // namespace norvel::shell
