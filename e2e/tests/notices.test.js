'use strict';
// What the program does on its own at start and while it sits in the tray:
// it connects again when the last run ended connected, keeps the launch at
// login entry behind the switch, and tells the desktop's notification
// service about connects nobody watched, a plan in its last days and an
// update; each notice only with its switch on.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually, programPath } = require('../lib/desktop');
const switches = require('../lib/switches');

const BASE_CONFIG = { onboardingCompleted: true };
const NO_UPDATE = { updates: { linux: { latestVersionName: '1.0.0', latestVersionCode: 10000 } } };
const UPDATE = { updates: { linux: { latestVersionName: '1.1.0', latestVersionCode: 10100 } } };
// The demo account's plan ends in two days.
const PLAN_ENDING = { users: [{ email: 'demo@norvelvpn.test', expires_in_days: 2 }] };
// The plan and update checks run this soon after start; a notice shown twice
// would be seen within the settle time after the expected ones.
const FIRST_CHECK_MS = 300;
const SETTLE_MS = 1500;

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const summaries = (d) => d.notices().map((n) => n.summary);
const autostartFile = (d) => path.join(d.tmp, 'config', 'autostart', 'com.norvel.desktop.desktop');

async function connectedEngine(d, what) {
  await eventually(() => d.engines().length === 1, { timeout: 45000, what });
}

async function quitCleanly(app) {
  await app.close();
  assert.deepEqual(app.proc.exit, { code: 0, signal: null }, 'the program did not end cleanly');
}

test('connects at start after a clean quit or a crash while connected, not after the user disconnected', async (t) => {
  await withDesktop(t, { tray: true, signedIn: true, notifications: true, config: BASE_CONFIG }, async (d) => {
    await d.panelRequest('POST', '/_control/seed', NO_UPDATE);

    // A first run connects by hand, in front of the user: no notice.
    let app = await d.launch();
    let page = await app.mainPage();
    const snapshot = await app.invoke(page, 'connection_start');
    assert.equal(snapshot.state, 'Connected', JSON.stringify(snapshot));
    // The first start wrote the launch at login entry the switch shows on.
    assert.match(fs.readFileSync(autostartFile(d), 'utf8'), new RegExp(`^Exec=${fs.realpathSync(programPath())} --silent$`, 'm'));
    await quitCleanly(app);
    assert.deepEqual(d.engines(), []);
    assert.deepEqual(summaries(d), [], 'a connect the user watched was announced');

    // Ended connected by a clean quit: a --silent start connects, and says so.
    app = await d.launch(['--silent']);
    await connectedEngine(d, 'the start-up connect after a clean quit');
    await eventually(() => summaries(d).length === 1, { what: 'the start-up connect notice' });
    assert.equal(summaries(d)[0], '连接成功');
    assert.match(d.notices()[0].body, /^已连接到 /);
    assert.equal(d.notices()[0].app_name, 'NorvelVPN');

    // Ended connected by a crash: the next start repairs and connects again.
    app.proc.signal('SIGKILL');
    await eventually(() => app.proc.exit, { what: 'the killed program to be reaped' });
    await app.close();
    app = await d.launch();
    page = await app.mainPage();
    await connectedEngine(d, 'the start-up connect after a crash');
    await eventually(() => summaries(d).length === 2, { what: 'the second start-up connect notice' });

    // The user disconnects, then quits: the next start stays disconnected.
    await eventually(async () => (await app.invoke(page, 'connection_state')).state === 'Connected',
      { timeout: 45000, what: 'the page to see the start-up connect' });
    await app.invoke(page, 'connection_stop');
    await quitCleanly(app);
    app = await d.launch(['--silent']);
    await eventually(() => /connect_at_start skipped: the last run ended disconnected/.test(d.diagnosticLog()),
      { what: 'the start-up decision' });
    await sleep(2000);
    assert.deepEqual(d.engines(), [], 'connected although the user had disconnected');
    assert.equal(summaries(d).length, 2);
  });
});

// Every notice's switch (and launch at login) on, then every one off, with
// the same reasons for each: the last run ended connected, the plan ends in two days, an update
// is out, the window is never shown (--silent).
const SWITCHES = ['notifyOnConnect', 'notifyOnPlanExpiring', 'notifyOnAppUpdate'];
for (const on of [true, false]) {
  test(`with the notice switches ${on ? 'on' : 'off'}, a tray-only start ${on ? 'shows each notice once' : 'shows none and writes no launch at login entry'}`, async (t) => {
    // Launch at login goes with them: a user who turned it off stays off.
    const config = { ...BASE_CONFIG, autoStart: on, ...Object.fromEntries(SWITCHES.map((k) => [k, on])) };
    const env = switches.noticeCheckMs(FIRST_CHECK_MS);
    await withDesktop(t, { tray: true, signedIn: true, notifications: true, config, env }, async (d) => {
      await d.panelRequest('POST', '/_control/seed', { ...UPDATE, ...PLAN_ENDING });
      fs.writeFileSync(path.join(d.dataDir, 'last-session.txt'), 'connected');

      let app = await d.launch(['--silent']);
      await connectedEngine(d, 'the start-up connect');
      const expected = on ? ['连接成功', '发现新版本', '套餐即将到期'] : [];
      await eventually(() => d.notices().length >= expected.length, { what: `the notices ${expected}` });
      await sleep(SETTLE_MS);
      assert.deepEqual([...summaries(d)].sort(), [...expected].sort(), JSON.stringify(d.notices()));
      if (on) {
        const plan = d.notices().find((n) => n.summary === '套餐即将到期');
        assert.equal(plan.body, '你的套餐将在 2 天后到期，续费后可继续使用');
        assert.match(d.notices().find((n) => n.summary === '发现新版本').body, /v1\.1\.0/);
        assert.equal(plan.hints['desktop-entry'], 'com.norvel.desktop');
      }

      // The same day again: the plan's notice is not repeated.
      await quitCleanly(app);
      app = await d.launch(['--silent']);
      await connectedEngine(d, 'the second start-up connect');
      const again = on ? [...expected, '连接成功', '发现新版本'] : [];
      await eventually(() => d.notices().length >= again.length, { what: `the notices ${again}` });
      await sleep(SETTLE_MS);
      assert.deepEqual([...summaries(d)].sort(), [...again].sort(), JSON.stringify(d.notices()));
      assert.equal(fs.existsSync(autostartFile(d)), on, 'the launch at login entry does not follow the switch');
    });
  });
}
