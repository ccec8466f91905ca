'use strict';
// The program's test-only switches (environment variables) the tests use, in
// one place.
module.exports = {
  // The main page never reports readiness (window_did_load).
  neverLoad: { NORVEL_TEST_NO_DID_LOAD: '1' },
  // The renderer watchdog's delay in milliseconds instead of 15 s.
  watchdogMs: (ms) => ({ NORVEL_TEST_RENDERER_WATCHDOG_MS: String(ms) }),
  // The plan and update notices' first checks this many milliseconds after
  // start instead of 5 s.
  noticeCheckMs: (ms) => ({ NORVEL_TEST_NOTICE_CHECK_MS: String(ms) }),
  // How long the main window stays hidden before its page is released,
  // in milliseconds instead of 3 minutes.
  releaseHiddenMs: (ms) => ({ NORVEL_TEST_RELEASE_HIDDEN_MS: String(ms) }),
  // After every install and rebuild the tray menu, read back from the menu
  // itself, replaces this file: {tooltip, items: [{id, label, enabled, submenu?}]}.
  trayDump: (file) => ({ NORVEL_TEST_TRAY_DUMP: file }),
  // The folder holding binaries/ with the engine program.
  resourceDir: (dir) => ({ NORVEL_TEST_RESOURCE_DIR: dir }),
  // The program that opens a downloaded installer, run as `<program> <installer path>`,
  // instead of xdg-open.
  installerLauncher: (program) => ({ NORVEL_TEST_INSTALLER_LAUNCHER: program }),
};
