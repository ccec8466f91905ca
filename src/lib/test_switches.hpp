#pragma once

#include <chrono>
#include <filesystem>
#include <optional>

// Switches for the whole-program tests, read from the environment. Each one
// is off unless its variable is set; none changes what a user's run does.
namespace norvel::lib {

struct TestSwitches {
  // NORVEL_TEST_NO_DID_LOAD=1: the page's window_did_load is answered but
  // ignored, as if the page never reported.
  bool ignore_did_load = false;
  // NORVEL_TEST_RENDERER_WATCHDOG_MS: the renderer watchdog's delay.
  std::optional<std::chrono::milliseconds> renderer_watchdog_delay;
  // NORVEL_TEST_NOTICE_CHECK_MS: how soon after start the plan and update
  // notices' first checks run.
  std::optional<std::chrono::milliseconds> first_notice_check;
  // NORVEL_TEST_RELEASE_HIDDEN_MS: how long the main window stays hidden
  // before its page is released.
  std::optional<std::chrono::milliseconds> release_hidden_after;
  // NORVEL_TEST_TRAY_DUMP: the tray menu is appended to this file as one JSON
  // line on every rebuild.
  std::optional<std::filesystem::path> tray_dump;
  // NORVEL_TEST_RESOURCE_DIR: the folder holding binaries/ (the engine).
  std::optional<std::filesystem::path> resource_dir;
  // NORVEL_TEST_INSTALLER_LAUNCHER: the program that opens a downloaded
  // installer, instead of the desktop's opener.
  std::optional<std::filesystem::path> installer_launcher;
};

TestSwitches read_test_switches();

}  // namespace norvel::lib
