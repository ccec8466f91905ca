/*
 * Fills TestSwitches from environment variables. The values are read through variable(), durations
 * by way of milliseconds(); what a helper turns down counts as not set and leaves that switch at
 * its default.
 */
#include "lib/test_switches.hpp"

#include <charconv>
#include <cstdlib>
#include <string_view>

namespace norvel::lib {

namespace {
std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string_view(value);
}

std::optional<std::chrono::milliseconds> milliseconds(const char* name) {
  auto text = variable(name);
  if (!text) return std::nullopt;
  long long value = 0;
  auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
  // The whole text must be one number that fits and is not negative: "250" gives 250 ms and "0" is
  // accepted, while "250ms", "-1" and an overflowing value give nothing.
  if (ec != std::errc() || end != text->data() + text->size() || value < 0) return std::nullopt;
  return std::chrono::milliseconds(value);
}
}  // namespace

TestSwitches read_test_switches() {
  TestSwitches switches;
  // An empty optional never equals "1", so an unset variable, like "true", leaves this off.
  switches.ignore_did_load = variable("NORVEL_TEST_NO_DID_LOAD") == "1";
  switches.renderer_watchdog_delay = milliseconds("NORVEL_TEST_RENDERER_WATCHDOG_MS");
  switches.release_hidden_after = milliseconds("NORVEL_TEST_RELEASE_HIDDEN_MS");
  switches.first_notice_check = milliseconds("NORVEL_TEST_NOTICE_CHECK_MS");
  if (auto path = variable("NORVEL_TEST_TRAY_DUMP"))
    switches.tray_dump = std::filesystem::path(*path);
  if (auto path = variable("NORVEL_TEST_RESOURCE_DIR")) {
    switches.resource_dir = std::filesystem::path(*path);
  }
  if (auto path = variable("NORVEL_TEST_INSTALLER_LAUNCHER")) {
    switches.installer_launcher = std::filesystem::path(*path);
  }
  return switches;
}

}  // namespace norvel::lib
