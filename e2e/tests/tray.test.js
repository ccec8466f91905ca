'use strict';
// The tray menu in every connection state it can be driven into. The program
// appends its menu to a dump file as one JSON line per rebuild; the test
// checks every menu it finds against the table.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually } = require('../lib/desktop');
const switches = require('../lib/switches');
const { expectedMenu, stateOf } = require('../lib/tray_table');

// Every complete line of the dump file, parsed.
function readDump(file) {
  let text;
  try { text = fs.readFileSync(file, 'utf8'); } catch { return []; }
  const lines = text.split('\n');
  lines.pop(); // the last line may still be being written
  return lines.filter((line) => line !== '').map((line) => JSON.parse(line));
}

function watchDump(file) {
  const menus = () => readDump(file);
  return {
    menus,
    states: () => new Set(menus().map((m) => stateOf(m.tooltip).state)),
  };
}

// Each run: sign-in, the engine's behaviour, what the page does, the states the menu must show.
const RUNS = [
  { name: 'signed out', signedIn: false, engineEnv: {}, drive: async () => {}, states: ['NotLoggedIn'] },
  {
    name: 'connect and disconnect',
    signedIn: true,
    engineEnv: {},
    drive: async (app, page, watch) => {
      assert.equal((await app.invoke(page, 'connection_start')).state, 'Connected');
      // Rebuilds are coalesced: a stop sent at once may replace the connected menu.
      await eventually(() => watch.states().has('Connected'), { timeout: 10000, what: 'the connected menu' });
      assert.equal((await app.invoke(page, 'connection_stop')).state, 'Disconnected');
    },
    states: ['Connecting', 'Connected', 'Disconnected'],
  },
  {
    name: 'an engine that cannot start',
    signedIn: true,
    engineEnv: { STANDIN_ENGINE_FAIL: 'parse' },
    drive: async (app, page) => {
      // The engine's own failure (an AppError), not a refused call.
      const { err } = await app.call(page, 'connection_start');
      assert.equal(typeof err?.kind, 'string', JSON.stringify(err));
    },
    states: ['ConnectFailed'],
  },
  {
    name: 'an engine that crashes while connected',
    signedIn: true,
    engineEnv: { STANDIN_ENGINE_DIE_AFTER_VERSIONS: '1' },
    drive: async (app, page) => {
      // Whether the start itself still reports success depends on when the engine dies.
      const answer = await app.call(page, 'connection_start');
      assert.ok(answer.ok || typeof answer.err?.kind === 'string', JSON.stringify(answer));
    },
    // The menu settles on CoreCrashed once the watchdog has used up its restarts.
    states: ['CoreCrashed'],
    timeout: 90000,
  },
];

for (const run of RUNS) {
  test(`tray labels and enabled states: ${run.name}`, async (t) => {
    const options = { tray: true, signedIn: run.signedIn, config: { onboardingCompleted: true } };
    await withDesktop(t, options, async (d) => {
      const dump = path.join(d.tmp, 'tray.jsonl');
      const watch = watchDump(dump);
      const app = await d.launch([], { env: { ...switches.trayDump(dump), ...run.engineEnv } });
      await eventually(() => watch.menus().length > 0, { timeout: 30000, what: 'the first tray menu' });
      const page = await app.mainPage();
      await run.drive(app, page, watch);
      await eventually(() => run.states.every((s) => watch.states().has(s)),
        { timeout: run.timeout ?? 20000, what: `the menu to show ${run.states.join(', ')}; seen ${[...watch.states()]}` });

      const menus = watch.menus();
      fs.writeFileSync(d.log('tray-menus.json'), JSON.stringify(menus, null, 1));
      const mode = fs.existsSync(path.join(d.dataDir, 'config.json')) ? d.settings().mode ?? 'system_proxy' : 'system_proxy';
      for (const menu of menus) {
        const { state, node } = stateOf(menu.tooltip);
        assert.ok(state, `a tooltip of no known state: ${menu.tooltip}`);
        assert.deepEqual(menu, expectedMenu(state, mode, node), `menu in state ${state}`);
      }
    });
  });
}
