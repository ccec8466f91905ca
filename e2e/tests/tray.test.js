'use strict';
// The tray menu through every connection state it can be driven into, read
// from the program's menu dump.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');
const { expectedMenu } = require('../lib/tray_table');

function readDump(file) {
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
}

// Each run: the engine's behaviour, what the page does, the states the menu must have shown.
const RUNS = [
  {
    name: 'connect and disconnect',
    engineEnv: {},
    drive: async (app, page) => {
      assert.equal((await app.invoke(page, 'connection_start')).state, 'Connected');
      assert.equal((await app.invoke(page, 'connection_stop')).state, 'Disconnected');
    },
    states: ['NotLoggedIn', 'Connecting', 'Connected', 'Disconnecting', 'Disconnected'],
  },
  {
    name: 'an engine that cannot start',
    engineEnv: { STANDIN_ENGINE_FAIL: 'parse' },
    drive: async (app, page) => {
      await assert.rejects(app.invoke(page, 'connection_start'));
    },
    states: ['Connecting', 'ConnectFailed'],
  },
  {
    name: 'an engine that crashes while connected',
    engineEnv: { STANDIN_ENGINE_DIE_AFTER_VERSIONS: '1' },
    drive: async (app, page) => {
      await app.invoke(page, 'connection_start').catch(() => undefined);
    },
    states: ['Connecting', 'CoreCrashed'],
  },
];

for (const run of RUNS) {
  test(`tray labels and enabled states: ${run.name}`, async (t) => {
    await withDesktop(t, { tray: true, signedIn: true, config: { onboardingCompleted: true } }, async (d) => {
      const dump = path.join(d.tmp, 'tray.jsonl');
      const app = await d.launch([], { env: { ...switches.trayDump(dump), ...run.engineEnv } });
      await eventually(() => readDump(dump).length > 0, { timeout: 30000, what: 'the first tray menu' });
      const page = await app.mainPage();
      await run.drive(app, page);
      await eventually(() => {
        const seen = new Set(readDump(dump).map((m) => m.state));
        return run.states.every((s) => seen.has(s));
      }, { timeout: 20000, what: `the menu to show ${run.states.join(', ')}` });

      const menus = readDump(dump);
      fs.copyFileSync(dump, d.log('tray.jsonl'));
      for (const menu of menus) {
        const want = expectedMenu(menu.state, menu.mode, menu.node);
        assert.deepEqual({ tooltip: menu.tooltip, items: menu.items }, want, `menu in state ${menu.state}`);
      }
      // The states arrive in the order the engine went through them.
      const order = menus.map((m) => m.state).filter((s, i, all) => s !== all[i - 1]);
      const positions = run.states.map((s) => order.indexOf(s));
      assert.deepEqual([...positions].sort((a, b) => a - b), positions, `states in order: ${order.join(' → ')}`);
    });
  });
}
