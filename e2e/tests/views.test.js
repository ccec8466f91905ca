'use strict';
// The main window's pages as a signed-in user sees them: connecting from the
// home page, then the node list. Each step leaves a screenshot behind, and
// the page's own text says what the screenshot must show.
const test = require('node:test');
const assert = require('node:assert/strict');
const { withDesktop, eventually } = require('../lib/desktop');

const CONNECTED = '已连接';

// The panel's answer to "is there a newer version": none, so no update
// dialog covers the pages being looked at.
const NO_UPDATE = { updates: { linux: { latestVersionName: '1.0.0', latestVersionCode: 10000 } } };

// Servers the demo account may use, by name, as the panel lists them.
async function usableServers(d) {
  const res = await fetch(`${d.panelUrl}/api/v1/user/server/fetch`, { headers: { authorization: d.token } });
  assert.equal(res.status, 200, 'server list from the panel');
  return (await res.json()).data.map((s) => s.name);
}

test('home page connects with its button, then the node list shows every usable node', async (t) => {
  await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
    await d.panelRequest('POST', '/_control/seed', NO_UPDATE);
    const app = await d.launch();
    const page = await app.mainPage();
    await page.waitForLoadState('load');
    // The connected button's rings pulse for ever; without motion the window can settle.
    await page.emulateMedia({ reducedMotion: 'reduce' });

    const button = page.getByTestId('connect-button');
    const state = page.getByTestId('connection-state');
    await eventually(async () => (await state.textContent()) === '未连接',
      { timeout: 30000, what: 'the home page to show the disconnected state' });
    assert.equal(d.engines().length, 0, 'an engine runs before connecting');

    await button.click();
    await eventually(async () => (await state.textContent()) === CONNECTED,
      { timeout: 30000, what: `the home page to show ${CONNECTED}` });
    assert.match(await button.getAttribute('class'), /connect--connected/);
    assert.match(await page.getByTestId('connected-time').textContent(), /\d+:\d\d/);
    assert.ok(d.engines().length > 0, 'connected without an engine running');

    // The node card names the node in use, one the account may use.
    const servers = await usableServers(d);
    const current = (await page.locator('[data-testid="node-card"] .home__node-name').textContent()).trim();
    assert.ok(servers.includes(current), `node card shows ${current}, not one of ${servers}`);

    const mainWindow = await app.mainWindow();
    const homeShot = await d.settledScreenshot(mainWindow.id, 'home-connected.png');
    t.diagnostic(`screenshot: ${homeShot}`);

    await page.getByTestId('nav-nodes').click();
    const rows = page.getByRole('listbox').getByRole('option');
    await eventually(async () => {
      assert.equal(await rows.count(), servers.length, 'node rows');
      return true;
    }, { timeout: 20000, what: `${servers.length} node rows` });
    const names = await rows.locator('.row__name').allTextContents();
    assert.deepEqual([...names].sort(), [...servers].sort());
    assert.equal((await page.getByTestId('nodes-total').textContent()).replace(/\s+/g, ' ').trim(), `总节点数 ${servers.length}`);
    // The node in use is the one row marked as chosen.
    const marked = await page.locator('[role="option"][aria-selected="true"] .row__name').allTextContents();
    assert.deepEqual(marked, [current]);

    const nodesShot = await d.settledScreenshot(mainWindow.id, 'node-list.png');
    t.diagnostic(`screenshot: ${nodesShot}`);
  });
});
