'use strict';
// Closing the main window, and the ways of quitting while connected.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withDesktop, eventually } = require('../lib/desktop');

const signedIn = { tray: true, signedIn: true, config: { onboardingCompleted: true } };

async function shownMain(app) {
  return eventually(async () => {
    const w = await app.mainWindow();
    return w && w.viewable ? w : null;
  }, { timeout: 45000, what: 'the main window to be shown' });
}

test('closing the main window with no saved choice asks the page; remembering "minimize to tray" saves it and hides', async (t) => {
  await withDesktop(t, signedIn, async (d) => {
    const app = await d.launch();
    const main = await shownMain(app);
    const page = await app.mainPage();
    await page.evaluate(() => {
      window.__e2eEvents = [];
      return window.__NORVEL__.listen('close-prompt', (p) => window.__e2eEvents.push(p));
    });

    const close = await d.xwin('close', String(main.id));
    assert.equal(close.code, 0, close.stderr);
    await eventually(() => page.evaluate(() => window.__e2eEvents.length > 0), { what: 'close-prompt on the page' });
    assert.ok((await app.mainWindow()).viewable, 'the window went away before the user chose');

    await app.invoke(page, 'window_apply_close_choice', { behavior: 'minimize_to_tray', remember: true });
    await eventually(async () => !(await app.mainWindow()).viewable, { what: 'the window to hide' });
    const settings = d.settings();
    assert.equal(settings.closeBehaviorChosen, true);
    assert.equal(settings.closeBehavior, 'minimize_to_tray');
    assert.equal(await page.evaluate(() => window.__e2eEvents.length), 1);
    assert.ok(app.running, 'closing ended the program');
  });
});

// Each way of ending the program while connected stops the engine and clears
// the system proxy before the process exits with status 0.
const QUITS = [
  ['SIGTERM', async (d, app) => app.proc.signal('SIGTERM')],
  ['the application menu\'s Quit (Ctrl+Q)', async (d, app) => {
    const main = await app.mainWindow();
    const r = await d.xwin('key', String(main.id), 'ctrl+q');
    assert.equal(r.code, 0, r.stderr);
  }],
];

for (const [how, quit] of QUITS) {
  test(`quitting through ${how} while connected stops the engine and clears the system proxy`, async (t) => {
    await withDesktop(t, signedIn, async (d) => {
      const app = await d.launch();
      await shownMain(app);
      const page = await app.mainPage();

      const snapshot = await app.invoke(page, 'connection_start');
      assert.equal(snapshot.state, 'Connected', JSON.stringify(snapshot));
      assert.equal(await d.gsettings('mode'), "'manual'");
      const engines = d.engines();
      assert.equal(engines.length, 1, JSON.stringify(engines));

      await quit(d, app);
      const exit = await eventually(() => app.proc.exit, { timeout: 15000, what: 'the program to exit' });
      assert.deepEqual(exit, { code: 0, signal: null });
      assert.deepEqual(d.engines(), [], 'the engine outlived the program');
      assert.equal(await d.gsettings('mode'), "'none'");
      assert.match(d.diagnosticLog(), /clean-quit runtime\.stop completed/);
    });
  });
}

// A mirror that stalls would hold the download for its 30 s silence limit;
// quitting cancels it and never waits past its own limit. A launch right
// after starts a program of its own.
test('quitting during a stalled update download exits in time, and the next launch starts afresh', async (t) => {
  await withDesktop(t, signedIn, async (d) => {
    for (const source of ['primary', 'mirror']) {
      await d.panelRequest('POST', '/_control/mirror', { source, mode: 'hang' });
    }
    const app = await d.launch();
    await shownMain(app);
    const page = await app.mainPage();
    const offer = await app.invoke(page, 'system_check_for_update');
    assert.ok(offer, 'the panel offers no update');
    // Never settles by itself; the page goes away with the program.
    page.evaluate((info) => { window.__NORVEL__.invoke('system_install_update', { info }).catch(() => {}); }, offer)
      .catch(() => {});
    await eventually(async () => {
      const { data } = await d.panelRequest('GET', '/_control/reports');
      return data.some((r) => r.event === 'download_start');
    }, { what: 'the download to begin' });

    app.proc.signal('SIGTERM');
    const exit = await eventually(() => app.proc.exit, { timeout: 15000, what: 'the program to exit' });
    assert.deepEqual(exit, { code: 0, signal: null });

    const next = await d.launch();
    await shownMain(next);
    assert.ok(next.running, 'the launch handed over instead of starting');
  });
});
