'use strict';
// A desktop without a proxy setting the program can write (Xfce here):
// connecting still runs the engine, and the page and the tray say that the
// proxy must be set by hand and where, instead of "已连接".
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');

function lastMenu(file) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch { return null; }
  const lines = text.split('\n');
  lines.pop(); // the last line may still be being written
  const complete = lines.filter((line) => line !== '');
  return complete.length ? JSON.parse(complete[complete.length - 1]) : null;
}

test('connected on a desktop with no proxy setting: the address to set by hand, on the page and in the tray', async (t) => {
  const options = { tray: true, signedIn: true, config: { onboardingCompleted: true } };
  await withDesktop(t, options, async (d) => {
    const dump = path.join(d.tmp, 'tray.jsonl');
    const app = await d.launch([], { env: { ...switches.trayDump(dump), XDG_CURRENT_DESKTOP: 'XFCE' } });
    const page = await app.mainPage();
    const state = page.getByTestId('connection-state');
    await eventually(async () => (await state.textContent()) === '未连接',
      { timeout: 30000, what: 'the home page to show the disconnected state' });

    await page.getByTestId('connect-button').click();
    await eventually(async () => (await state.textContent()) === '代理已就绪',
      { timeout: 30000, what: 'the home page to show the proxy ready without a system proxy' });
    const snapshot = await app.invoke(page, 'connection_state');
    assert.equal(snapshot.state, 'Connected');
    assert.match(snapshot.manualProxy, /^127\.0\.0\.1:\d+$/);
    assert.equal((await page.getByTestId('manual-proxy-address').textContent()).trim(), snapshot.manualProxy);
    assert.ok(d.engines().length > 0, 'no engine runs');
    // Nothing was written to the GNOME settings of this session.
    assert.equal(await d.gsettings('mode'), "'none'");

    const status = `未设置系统代理 · 手动使用 ${snapshot.manualProxy}`;
    await eventually(() => lastMenu(dump)?.tooltip === `NorvelVPN · ${status}`,
      { timeout: 10000, what: 'the tray to show the address to set by hand' });
    const items = lastMenu(dump).items;
    assert.deepEqual(items.slice(0, 3).map((i) => i.id), ['header_brand', 'header_status', 'copy_proxy_address']);
    assert.equal(items[1].label, `● ${status}`);
    assert.ok(!JSON.stringify(items).includes('已连接'), JSON.stringify(items));

    assert.equal((await app.invoke(page, 'connection_stop')).state, 'Disconnected');
    await eventually(async () => (await page.getByTestId('manual-proxy').count()) === 0,
      { timeout: 10000, what: 'the hint to go once disconnected' });
  });
});
