'use strict';
// Start-up and second launches of the real program.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withDesktop, eventually } = require('../lib/desktop');

const BOOT_MARKS = ['run_entered', 'splash_show', 'setup_start', 'tray_installed', 'keyring_read_start',
  'keyring_read_done', 'main_build_start', 'main_build_done', 'setup_done'];

// Boot-log lines carry the mark as their last word.
function marks(bootLog) {
  return bootLog.split('\n').map((l) => l.trim().split(/\s+/).pop()).filter(Boolean);
}

const viewableMain = async (app) => {
  const w = await app.mainWindow();
  return w && w.viewable ? w : null;
};

test('signed-in start, then second launches: --silent changes nothing, a plain one brings the window forward', async (t) => {
  await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
    const app = await d.launch();
    const shown = await eventually(() => viewableMain(app), { timeout: 45000, what: 'the main window to be shown' });

    // Every mark of the start, in order, and nothing before the first.
    const seen = marks(d.bootLog()).filter((m) => BOOT_MARKS.includes(m));
    assert.deepEqual(seen.slice(0, BOOT_MARKS.length), BOOT_MARKS, `boot.log:\n${d.bootLog()}`);
    assert.ok(shown.width >= 960 && shown.height >= 600, `main window ${shown.width}x${shown.height}`);

    const page = await app.mainPage();
    await page.waitForLoadState('load');
    const shot = await d.settledScreenshot(shown.id, 'main-window.png');
    t.diagnostic(`screenshot: ${shot}`);

    // Hidden to the tray, a login-item launch must not bring it back.
    await app.invoke(page, 'window_hide_main');
    await eventually(async () => !(await viewableMain(app)), { what: 'the main window to hide' });
    const bootBefore = d.bootLog();

    const silent = await d.launch(['--silent'], { devtools: false });
    assert.deepEqual(await silent.exited, { code: 0, signal: null });
    await eventually(() => d.diagnosticLog().includes('second_instance silent=true'),
      { what: 'the first instance to log the silent second launch' });
    assert.equal(await viewableMain(app), null, 'a --silent second launch showed the window');

    const plain = await d.launch([], { devtools: false });
    assert.deepEqual(await plain.exited, { code: 0, signal: null });
    const forward = await eventually(() => viewableMain(app), { what: 'the main window to come forward' });
    const top = (await d.windows(app.pid)).filter((w) => w.viewable).sort((a, b) => b.stack - a.stack)[0];
    assert.equal(top.id, forward.id, 'the main window is not on top');

    // Handing over is all a second launch does: the running instance's boot
    // log and its engine folder are left alone.
    assert.equal(d.bootLog(), bootBefore, 'a second launch wrote to boot.log');
    assert.ok(app.running, 'the first instance ended');
  });
});
