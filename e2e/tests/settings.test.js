'use strict';
// Every setting a user can change on the settings page: each change reaches
// config.json at once without disturbing the others, the one that needs the
// desktop (launch at login) changes the desktop too, and after a restart the
// page shows what was chosen.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually, programPath } = require('../lib/desktop');

// An on/off switch: role=switch with aria-checked.
const toggle = (testid) => ({
  shown: async (page) => (await page.getByTestId(testid).getAttribute('aria-checked')) === 'true',
  set: async (page, value) => {
    const control = page.getByTestId(testid);
    if ((await control.getAttribute('aria-checked')) !== String(value)) await control.click();
  },
});

// A row of radio buttons, one per stored value, told apart by their labels.
const segmented = (testid, labels) => ({
  shown: async (page) => {
    const label = (await page.getByTestId(testid).locator('[role="radio"][aria-checked="true"]').textContent()).trim();
    return Object.keys(labels).find((value) => labels[value] === label) ?? `unknown label ${label}`;
  },
  set: (page, value) => page.getByTestId(testid).getByRole('radio', { name: labels[value], exact: true }).click(),
});

const select = (testid) => ({
  shown: (page) => page.getByTestId(testid).inputValue(),
  set: (page, value) => page.getByTestId(testid).selectOption(value),
});

// The XDG autostart entry under the test's own config folder.
function autostartFile(d) {
  return path.join(d.tmp, 'config', 'autostart', 'com.norvel.desktop.desktop');
}

function checkAutostartEntry(d, enabled) {
  const file = autostartFile(d);
  if (!enabled) {
    assert.ok(!fs.existsSync(file), `${file} still there with launch at login off`);
    return;
  }
  const entry = fs.readFileSync(file, 'utf8');
  assert.match(entry, /^\[Desktop Entry\]\n/);
  assert.match(entry, /^Type=Application$/m);
  const exec = entry.match(/^Exec=(.*)$/m)?.[1];
  assert.equal(exec, `${fs.realpathSync(programPath())} --silent`, entry);
}

// Each setting: where config.json keeps it, the value the test starts from,
// the value it changes to, the control on the page, and (when the setting
// lives outside config.json too) how to check the desktop.
const CASES = [
  {
    key: 'closeBehavior',
    from: 'minimize_to_tray',
    to: 'quit_app',
    control: segmented('setting-close', { minimize_to_tray: '最小化到托盘', quit_app: '退出 App' }),
  },
  { key: 'autoStart', from: false, to: true, control: toggle('setting-autoStart'), desktop: checkAutostartEntry },
  { key: 'autoReconnectOnNetworkChange', from: true, to: false, control: toggle('setting-autoReconnectOnNetworkChange') },
  { key: 'autoReconnectOnWake', from: true, to: false, control: toggle('setting-autoReconnectOnWake') },
  { key: 'autoConnectOnStart', from: true, to: false, control: toggle('setting-autoConnectOnStart') },
  { key: 'notifyOnConnect', from: true, to: false, control: toggle('setting-notifyOnConnect') },
  { key: 'notifyOnPlanExpiring', from: true, to: false, control: toggle('setting-notifyOnPlanExpiring') },
  { key: 'notifyOnAppUpdate', from: true, to: false, control: toggle('setting-notifyOnAppUpdate') },
  { key: 'logLevel', from: 'info', to: 'error', control: select('setting-logLevel') },
];

// Launch at login starts off so that turning it on has to write the entry.
const START_CONFIG = { onboardingCompleted: true, autoStart: false };
const NO_UPDATE = { updates: { linux: { latestVersionName: '1.0.0', latestVersionCode: 10000 } } };

async function openSettings(app) {
  const page = await app.mainPage();
  await page.waitForLoadState('load');
  await page.getByTestId('nav-profile').click({ timeout: 30000 });
  await page.getByTestId('entry-settings').click();
  await page.getByTestId('setting-close').waitFor();
  return page;
}

// config.json as far as the cases go; a key not written yet holds the program's default.
function stored(d) {
  const file = d.settings();
  return Object.fromEntries(CASES.map((c) => [c.key, c.key in file ? file[c.key] : c.from]));
}

// A probe for eventually(): passes once read() gives `want`, else says what it gave.
const gives = (read, want) => async () => {
  assert.deepEqual(await read(), want);
  return true;
};

async function shown(page) {
  const out = {};
  for (const c of CASES) out[c.key] = await c.control.shown(page);
  return out;
}

test('settings page: each change is stored at once, alone, and shown again after a restart', async (t) => {
  await withDesktop(t, { tray: true, signedIn: true, config: START_CONFIG }, async (d) => {
    await d.panelRequest('POST', '/_control/seed', NO_UPDATE);
    const first = await d.launch();
    let page = await openSettings(first);

    const expected = Object.fromEntries(CASES.map((c) => [c.key, c.from]));
    await eventually(gives(() => shown(page), { ...expected }), { what: 'the page to show the starting values' });
    assert.deepEqual(stored(d), expected);
    checkAutostartEntry(d, false);
    // Without the system component the page offers no TUN mode.
    assert.ok(await page.getByTestId('setting-mode').getByRole('radio', { name: 'TUN', exact: true }).isDisabled());

    for (const c of CASES) {
      await c.control.set(page, c.to);
      expected[c.key] = c.to;
      await eventually(gives(() => stored(d), { ...expected }),
        { what: `config.json to hold ${c.key}=${JSON.stringify(c.to)} and nothing else changed` });
      await eventually(gives(() => c.control.shown(page), c.to), { what: `the page to show ${c.key}=${JSON.stringify(c.to)}` });
      c.desktop?.(d, c.to);
    }
    assert.equal(d.settings().mode, 'system_proxy');

    await first.close();
    assert.deepEqual(first.proc.exit, { code: 0, signal: null }, 'the first run did not end cleanly');
    const second = await d.launch();
    page = await openSettings(second);
    await eventually(gives(() => shown(page), { ...expected }), { what: 'the page after a restart to show the chosen values' });
    assert.deepEqual(stored(d), expected);
    for (const c of CASES) c.desktop?.(d, c.to);
  });
});
