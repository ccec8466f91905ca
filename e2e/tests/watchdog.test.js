'use strict';
// A page that never reports readiness.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');

const WATCHDOG_MS = 4000;
const DIALOG_TITLE = 'NorvelVPN 暂时无法打开';

test('a page that never loads keeps the window hidden and shows exactly one dialog, however often the window is asked for', async (t) => {
  await withDesktop(t, {
    tray: true,
    signedIn: true,
    config: { onboardingCompleted: true },
    env: { ...switches.neverLoad, ...switches.watchdogMs(WATCHDOG_MS) },
  }, async (d) => {
    const app = await d.launch([], { devtools: false });
    await eventually(() => d.bootLog().includes('setup_done'), { timeout: 30000, what: 'setup_done' });

    // Each plain second launch runs show_main in the running instance, and each
    // show_main of a page not yet ready starts another watchdog.
    let lastAsk = Date.now();
    for (let i = 0; i < 3; i += 1) {
      const again = await d.launch([], { devtools: false });
      assert.deepEqual(await again.exited, { code: 0, signal: null });
      lastAsk = Date.now();
    }

    const dialogs = async () => (await app.visibleWindows()).filter((w) => w.title === DIALOG_TITLE);
    await eventually(async () => (await dialogs()).length > 0, { timeout: 30000, what: 'the timeout dialog' });

    // Every watchdog started above has had its turn once a full delay has
    // passed since the last request; until then, watch that no second dialog
    // and no main window ever appears.
    const settled = lastAsk + WATCHDOG_MS + 3000;
    while (Date.now() < settled) {
      const visible = await app.visibleWindows();
      assert.deepEqual(visible.map((w) => w.title), [DIALOG_TITLE],
        `visible windows: ${JSON.stringify(visible)}`);
      await new Promise((r) => setTimeout(r, 200));
    }
    assert.equal(d.diagnosticLog().match(/main load failed reason=renderer_ready_timeout/g)?.length, 1);
    assert.ok(app.running);
  });
});
