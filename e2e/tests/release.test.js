'use strict';
// A main window hidden for a while gives its page and the web engine's
// processes back; showing it again builds the page where the user left it,
// with what the native side knows (signed in, the node list).
const test = require('node:test');
const assert = require('node:assert/strict');
const { withDesktop, eventually } = require('../lib/desktop');
const { webProcesses } = require('../lib/procs');
const switches = require('../lib/switches');

const RELEASE_MS = 2000;
const options = {
  tray: true,
  signedIn: true,
  config: { onboardingCompleted: true },
  env: switches.releaseHiddenMs(RELEASE_MS),
};

const viewableMain = async (app) => {
  const w = await app.mainWindow();
  return w && w.viewable ? w : null;
};

const releases = (d) => d.diagnosticLog().split('\n').filter((l) => l.includes('main page_released'));

// The node rows of the page at /nodes, once the list has come in.
async function nodeRows(page) {
  const rows = page.getByRole('listbox').getByRole('option');
  await eventually(async () => (await rows.count()) > 0, { timeout: 20000, what: 'node rows' });
  return (await rows.locator('.row__name').allTextContents()).sort();
}

const pageRoute = (page) => page.locator('.cm-app').getAttribute('data-route');

test('a hidden main window releases its page and web processes; shown again it is rebuilt at the same route', async (t) => {
  await withDesktop(t, options, async (d) => {
    const app = await d.launch();
    await eventually(() => viewableMain(app), { timeout: 45000, what: 'the main window to be shown' });
    let page = await app.mainPage();
    await page.getByTestId('nav-nodes').click();
    const nodesBefore = await nodeRows(page);
    assert.equal(await pageRoute(page), '/nodes');
    assert.ok(webProcesses(app.pid).some((p) => p.type === 'renderer'), 'no renderer while the window is shown');

    // Shown for longer than the delay: nothing is released.
    await new Promise((r) => setTimeout(r, RELEASE_MS * 2));
    assert.deepEqual(releases(d), [], 'released while shown');

    await app.invoke(page, 'window_hide_main');
    await eventually(async () => !(await viewableMain(app)), { what: 'the main window to hide' });
    await eventually(() => releases(d).length === 1, { timeout: RELEASE_MS + 20000, what: 'the page to be released' });
    assert.match(releases(d)[0], /route=\/nodes$/);
    const left = await eventually(() => {
      const procs = webProcesses(app.pid);
      return procs.every((p) => p.type !== 'renderer') ? procs : null;
    }, { timeout: 20000, what: 'the renderer processes to end' });
    t.diagnostic(`web processes left after the release: ${left.map((p) => p.type).join(', ') || 'none'}`);
    const pages = await app.pages();
    assert.deepEqual(pages.map((p) => p.url()), [], 'a page is still open');

    // A plain second launch brings the window back, built anew.
    const second = await d.launch([], { devtools: false });
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    await eventually(() => viewableMain(app), { timeout: 45000, what: 'the main window to come back' });
    page = await app.mainPage();
    assert.match(page.url(), /[?&]route=%2Fnodes/);
    await eventually(async () => (await pageRoute(page)) === '/nodes', { what: 'the page to be at /nodes' });
    // /nodes needs a session: a page that had not read it from the native
    // side would be on the sign-in form. The node list is read afresh too.
    assert.deepEqual(await nodeRows(page), nodesBefore);
    assert.equal(releases(d).length, 1, 'released again while shown');

    // Released a second time, the program still ends cleanly from the tray state.
    await app.invoke(page, 'window_hide_main');
    await eventually(() => releases(d).length === 2, { timeout: RELEASE_MS + 20000, what: 'the second release' });
    app.proc.signal('SIGTERM');
    const exit = await eventually(() => app.proc.exit, { timeout: 15000, what: 'the program to exit' });
    assert.deepEqual(exit, { code: 0, signal: null });
  });
});
