'use strict';
// An update offered by the panel, taken the way a user takes it: the offer
// appears on its own after the start, is put off, is found again with the
// settings page's check button, and is installed. The download shows its
// progress, the installer handed to the launcher is byte for byte what the
// panel served, and the program then leaves on its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');

// A launcher that only writes down what it was asked to open.
function recordingLauncher(dir) {
  const script = path.join(dir, 'open-installer');
  const record = path.join(dir, 'opened.txt');
  fs.writeFileSync(script, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${record}'\nexit 0\n`, { mode: 0o755 });
  return { script, opened: () => (fs.existsSync(record) ? fs.readFileSync(record, 'utf8').split('\n').filter(Boolean) : []) };
}

async function offeredUpdate(d) {
  const res = await fetch(`${d.panelUrl}/api/v1/client/app/getVersion?platform=linux&versionName=1.0.0`);
  const { data } = await res.json();
  assert.equal(data.updateAvailable, true, 'the panel offers no update to 1.0.0');
  return data;
}

async function served(url) {
  const res = await fetch(url);
  assert.equal(res.status, 200, url);
  return Buffer.from(await res.arrayBuffer());
}

test('update: offered at start, put off, found again by hand, downloaded with progress, installer launched, program leaves', async (t) => {
  await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
    const offer = await offeredUpdate(d);
    // The primary source trickles the installer so the download takes seconds.
    await d.panelRequest('POST', '/_control/mirror', { source: 'primary', mode: 'slow', chunk_bytes: 16 * 1024, chunk_delay_ms: 120 });
    const launcher = recordingLauncher(d.tmp);
    const app = await d.launch([], { env: switches.installerLauncher(launcher.script) });
    const page = await app.mainPage();
    await page.waitForLoadState('load');

    // The page's own check, some seconds after the main window appears.
    const title = page.getByTestId('update-title');
    await title.waitFor({ timeout: 30000 });
    assert.match(await title.textContent(), new RegExp(`v${offer.latestVersionName.replace(/\./g, '\\.')}`));
    await page.getByTestId('update-later').click();
    await title.waitFor({ state: 'detached' });

    // Put off, the same version comes back only when the user asks.
    await page.getByTestId('nav-profile').click();
    await page.getByTestId('entry-settings').click();
    await page.getByTestId('setting-check-update').click();
    await title.waitFor({ timeout: 20000 });
    assert.equal(await page.getByTestId('update-progress').count(), 0, 'progress shown before any download');

    await page.getByTestId('update-now').click();
    // The dialog's percentage and its bar, read together in one look at the page.
    const readings = [];
    const look = () => page.evaluate(() => {
      const shown = document.querySelector('[data-testid="update-percent"]');
      const fill = document.querySelector('.update__bar-fill');
      return shown && { percent: Number(shown.textContent.replace('%', '')), width: fill?.style.width ?? null };
    }).catch(() => null);
    await eventually(async () => {
      const now = await look();
      if (now && readings.at(-1)?.percent !== now.percent) readings.push(now);
      return launcher.opened().length > 0;
    }, { timeout: 60000, interval: 50, what: `the installer to be opened; seen ${JSON.stringify(readings)}` });
    const percents = readings.map((r) => r.percent);
    t.diagnostic(`percentages shown: ${percents.join(', ')}`);
    assert.ok(percents.some((p) => p > 0 && p < 100), `no intermediate percentage among ${percents}`);
    assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the percentage went backwards');
    for (const r of readings) assert.equal(r.width, `${r.percent}%`, 'the bar does not follow the percentage');

    // The launcher got exactly one argument: the verified installer in the data folder.
    const opened = launcher.opened();
    assert.deepEqual(opened, [path.join(d.dataDir, 'updates', offer.fileName)]);
    const installer = fs.readFileSync(opened[0]);
    assert.equal(installer.length, offer.fileSize);
    assert.equal(crypto.createHash('sha256').update(installer).digest('hex'), offer.sha256);
    const primary = offer.sources.find((s) => s.name === 'primary');
    assert.ok(installer.equals(await served(primary.url)), 'the installer differs from what the panel served');
    assert.deepEqual(fs.readdirSync(path.dirname(opened[0])), [offer.fileName], 'partial downloads left behind');

    // The program quits by itself after handing the installer over.
    await eventually(() => !app.running, { timeout: 30000, what: 'the program to quit after starting the installer' });
    assert.deepEqual(app.proc.exit, { code: 0, signal: null });

    const events = (await d.panelRequest('GET', '/_control/reports')).data.map((r) => `${r.event}${r.sourceName ? `:${r.sourceName}` : ''}`);
    for (const e of ['prompt_shown', 'install_cancelled', 'download_start:primary', 'install_start']) {
      assert.ok(events.includes(e), `update report ${e} missing from ${events}`);
    }
    assert.ok(!events.some((e) => e.startsWith('download_failed') || e.startsWith('checksum_failed')), `${events}`);
  });
});
