'use strict';
// An update offered by the panel, taken the way a user takes it: the offer
// appears on its own after the start, is put off, is found again with the
// settings page's check button, and is installed. The download shows its
// progress, the installer handed to the launcher is byte for byte what the
// panel served from the source that was used, and the program then leaves on
// its own.
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');

// The installer trickles out in small chunks, so the download takes seconds.
const SLOW = { mode: 'slow', chunk_bytes: 16 * 1024, chunk_delay_ms: 120 };

// Each run: how the panel's two download sources behave, the source the
// installer must come from, and the update reports that must and must not arrive.
const RUNS = [
  {
    name: 'the first source serves it',
    sources: { primary: SLOW, mirror: { mode: 'ok' } },
    from: 'primary',
    reports: ['download_start:primary', 'install_start'],
    never: ['download_start:mirror', 'checksum_failed', 'download_failed'],
  },
  {
    name: 'the first source serves wrong bytes, the second the right ones',
    sources: { primary: { mode: 'corrupt' }, mirror: SLOW },
    from: 'mirror',
    reports: ['download_start:primary', 'checksum_failed:primary', 'download_start:mirror', 'install_start'],
    never: ['download_failed'],
  },
  {
    name: 'the first source cuts the download short, the second serves it',
    sources: { primary: { mode: 'drop' }, mirror: SLOW },
    from: 'mirror',
    reports: ['download_start:primary', 'download_failed:primary', 'source_fallback:primary', 'download_start:mirror', 'install_start'],
    never: ['checksum_failed'],
  },
];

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

// The dialog's source, percentage and bar, read together in one look at the page.
function progressReader(page) {
  return () => page.evaluate(() => {
    const shown = document.querySelector('[data-testid="update-percent"]');
    if (!shown) return null;
    const source = document.querySelector('[data-testid="update-progress"] .update__progress-line span');
    const fill = document.querySelector('.update__bar-fill');
    return {
      source: source.textContent.split(':').pop().trim(),
      percent: Number(shown.textContent.replace('%', '')),
      width: fill?.style.width ?? null,
    };
  }).catch(() => null); // the page goes away with the program
}

for (const run of RUNS) {
  test(`update through the dialog: ${run.name}`, async (t) => {
    await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
      const offer = await offeredUpdate(d);
      for (const [source, behaviour] of Object.entries(run.sources)) {
        await d.panelRequest('POST', '/_control/mirror', { source, ...behaviour });
      }
      const launcher = recordingLauncher(d.tmp);
      const app = await d.launch([], { env: switches.installerLauncher(launcher.script) });
      const page = await app.mainPage();
      await page.waitForLoadState('load');

      // The page's own check, some seconds after the main window appears.
      const title = page.getByTestId('update-title');
      await title.waitFor({ timeout: 30000 });
      assert.equal((await title.textContent()).trim(), `发现新版本 v${offer.latestVersionName}`);
      await page.getByTestId('update-later').click();
      await title.waitFor({ state: 'detached' });

      // Put off, the same version comes back only when the user asks.
      await page.getByTestId('nav-profile').click();
      await page.getByTestId('entry-settings').click();
      await page.getByTestId('setting-check-update').click();
      await title.waitFor({ timeout: 20000 });
      assert.equal(await page.getByTestId('update-progress').count(), 0, 'progress shown before any download');

      await page.getByTestId('update-now').click();
      const look = progressReader(page);
      const readings = [];
      await eventually(async () => {
        const now = await look();
        const last = readings.at(-1);
        if (now && (last?.percent !== now.percent || last?.source !== now.source)) readings.push(now);
        return launcher.opened().length > 0;
      }, { timeout: 60000, interval: 50, what: `the installer to be opened; seen ${JSON.stringify(readings)}` });
      t.diagnostic(`progress shown: ${readings.map((r) => `${r.source} ${r.percent}%`).join(', ')}`);

      // The source that delivered the installer showed it coming in, step by step.
      const percents = readings.filter((r) => r.source === run.from).map((r) => r.percent);
      assert.ok(percents.some((p) => p > 0 && p < 100), `no intermediate percentage from ${run.from}: ${JSON.stringify(readings)}`);
      assert.deepEqual(percents, [...percents].sort((a, b) => a - b), 'the percentage went backwards');
      for (const r of readings) assert.equal(r.width, `${r.percent}%`, 'the bar does not follow the percentage');

      // The launcher got exactly one argument: the verified installer in the data folder.
      const opened = launcher.opened();
      assert.deepEqual(opened, [path.join(d.dataDir, 'updates', offer.fileName)]);
      const installer = fs.readFileSync(opened[0]);
      assert.equal(installer.length, offer.fileSize);
      assert.equal(crypto.createHash('sha256').update(installer).digest('hex'), offer.sha256);
      const source = offer.sources.find((s) => s.name === run.from);
      assert.ok(installer.equals(await served(source.url)), `the installer differs from what ${run.from} served`);
      assert.deepEqual(fs.readdirSync(path.dirname(opened[0])), [offer.fileName], 'partial downloads left behind');

      // The program quits by itself after handing the installer over.
      await eventually(() => !app.running, { timeout: 30000, what: 'the program to quit after starting the installer' });
      assert.deepEqual(app.proc.exit, { code: 0, signal: null });

      const { data } = await d.panelRequest('GET', '/_control/reports');
      const events = data.map((r) => (r.sourceName ? `${r.event}:${r.sourceName}` : r.event));
      for (const e of ['prompt_shown', 'install_cancelled', ...run.reports]) {
        assert.ok(events.includes(e), `update report ${e} missing from ${events}`);
      }
      for (const e of run.never) {
        assert.ok(!events.some((seen) => seen.startsWith(e)), `update report ${e} among ${events}`);
      }
    });
  });
}

// The settings page's check when there is nothing to install: a toast, no dialog.
const NOTHING_TO_INSTALL = [
  {
    name: 'the panel knows no newer version',
    panel: (d) => d.panelRequest('POST', '/_control/seed', { updates: { linux: { latestVersionName: '1.0.0', latestVersionCode: 10000 } } }),
    toast: { kind: 'success', text: '已是最新版' },
  },
  {
    name: 'the version check fails',
    panel: (d) => d.panelRequest('POST', '/_control/faults', { route: '/client/app/getVersion', status: 503 }),
    toast: { kind: 'error', text: '暂时无法检查更新' },
  },
];

for (const run of NOTHING_TO_INSTALL) {
  test(`manual update check: ${run.name}`, async (t) => {
    await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
      await run.panel(d);
      const launcher = recordingLauncher(d.tmp);
      const app = await d.launch([], { env: switches.installerLauncher(launcher.script) });
      const page = await app.mainPage();
      await page.waitForLoadState('load');
      await page.getByTestId('nav-profile').click({ timeout: 30000 });
      await page.getByTestId('entry-settings').click();
      await page.getByTestId('setting-check-update').click();

      const toast = page.getByTestId('toast').filter({ hasText: run.toast.text });
      await toast.waitFor({ timeout: 20000 });
      assert.match(await toast.getAttribute('class'), new RegExp(`toast--${run.toast.kind}`));
      assert.equal(await page.getByTestId('update-title').count(), 0, 'an update dialog opened');
      assert.deepEqual(launcher.opened(), []);
      assert.ok(app.running, 'the program left');
    });
  });
}
