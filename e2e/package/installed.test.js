'use strict';
// The Debian package as a user meets it: installed with apt, started the way
// launch at login starts it (--silent, into the tray), its window, engine and
// geo data found in the installed layout with no switch pointing at them, a
// clean quit, then removed leaving nothing outside the user's data.
// Needs root and the package from scripts/package (NORVEL_E2E_PACKAGE).
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { withDesktop, eventually, isAlive, ROOT } = require('../lib/desktop');
const { run, processesMentioning } = require('../lib/procs');
const switches = require('../lib/switches');

const { writeGeoFiles } = require(path.join(ROOT, 'testing', 'stand-ins', 'engine', 'lib', 'geo.js'));

const PACKAGE = process.env.NORVEL_E2E_PACKAGE;
const NAME = 'norvel-desktop';
const LIB = '/usr/lib/norvel-desktop';
const PROGRAM = '/usr/bin/norvel-desktop';
const ENGINE = path.join(LIB, 'binaries', 'mihomo-x86_64-unknown-linux-gnu');
const ENGINE_STANDIN = path.join(ROOT, 'testing', 'stand-ins', 'engine', 'mihomo');
const APT_ENV = { ...process.env, DEBIAN_FRONTEND: 'noninteractive' };
// Every dependency is already on the machine (scripts/setup): anything apt
// would still fetch goes to a closed loopback port and fails the install.
const APT_OFFLINE = ['-o', 'Acquire::http::Proxy=http://127.0.0.1:9', '-o', 'Acquire::https::Proxy=http://127.0.0.1:9'];

// Where the package puts each part, as the program and the desktop expect it.
const LAYOUT = [
  [path.join(LIB, 'norvel-desktop'), 'file'],
  [path.join(LIB, 'norvel-web.so'), 'file'],
  [path.join(LIB, 'binaries'), 'dir'],
  [path.join(LIB, 'geo'), 'dir'],
  ['/usr/share/applications/com.norvel.desktop.desktop', 'file'],
  ['/usr/share/metainfo/com.norvel.desktop.metainfo.xml', 'file'],
  ['/usr/share/icons/hicolor/scalable/apps/com.norvel.desktop.svg', 'file'],
  ['/usr/share/icons/hicolor/256x256/apps/com.norvel.desktop.png', 'file'],
  ['/usr/share/doc/norvel-desktop/copyright', 'file'],
];

async function must(cmd, args, options = {}) {
  const r = await run(cmd, args, options);
  assert.equal(r.code, 0, `${cmd} ${args.join(' ')}: ${r.stderr || r.stdout}`);
  return r.stdout;
}

async function installed() {
  const r = await run('dpkg-query', ['-W', '-f=${Status}', NAME]);
  return r.code === 0 && r.stdout.includes('install ok installed');
}

function exists(p) {
  try {
    fs.lstatSync(p);
    return true;
  } catch {
    return false;
  }
}

// The paths the package holds, from the archive itself ("./usr/bin/x -> y" → "/usr/bin/x").
async function packagePaths() {
  const listing = await must('dpkg-deb', ['--contents', PACKAGE]);
  return listing.split('\n').filter(Boolean).map((line) => {
    const name = line.split(/\s+/).slice(5).join(' ').replace(/ -> .*$/, '');
    return name.replace(/^\./, '').replace(/\/$/, '') || '/';
  });
}

// What the test itself puts into the installed folders, taken out again before removal.
const placed = [];

async function removePackage() {
  for (const p of placed.splice(0)) fs.rmSync(p, { force: true });
  if (await installed()) {
    await must('apt-get', ['remove', '--purge', '-y', '-qq', ...APT_OFFLINE, NAME], { env: APT_ENV });
  }
}

const skip = process.getuid() !== 0 ? 'installs a package: needs root'
  : (!PACKAGE || !fs.existsSync(PACKAGE)) ? 'no package (set NORVEL_E2E_PACKAGE; scripts/package makes it)' : false;

test('the installed package: install, start into the tray, clean quit, remove', { skip }, async (t) => {
  // A run that failed half-way left its package behind: start from none.
  await removePackage();
  const paths = await packagePaths();
  const before = new Set(paths.filter(exists));
  t.after(removePackage);

  await t.test('apt installs it with the expected layout', async () => {
    await must('apt-get', ['install', '-y', '-qq', '--no-install-recommends', ...APT_OFFLINE, PACKAGE], { env: APT_ENV });
    assert.ok(await installed());
    for (const [p, kind] of LAYOUT) {
      const stat = fs.statSync(p);
      assert.ok(kind === 'dir' ? stat.isDirectory() : stat.isFile(), `${p} is no ${kind}`);
    }
    assert.equal(fs.realpathSync(PROGRAM), path.join(LIB, 'norvel-desktop'));
    assert.ok(fs.statSync(PROGRAM).mode & 0o111, `${PROGRAM} is not executable`);
  });

  await t.test('started --silent it sits in the tray, finds its window, engine and geo data, and quits cleanly', async (t2) => {
    assert.ok(await installed(), 'the package is not installed');
    // The operator's files, here the stand-ins, in the installed slots.
    fs.symlinkSync(ENGINE_STANDIN, ENGINE);
    placed.push(ENGINE, ...writeGeoFiles(path.join(LIB, 'geo')));

    const options = { tray: true, signedIn: true, program: PROGRAM, config: { onboardingCompleted: true } };
    await withDesktop(t2, options, async (d) => {
      const dump = path.join(d.tmp, 'tray.jsonl');
      // No resource folder given: the program must find binaries/ and geo/ itself.
      const installedEnv = { NORVEL_TEST_RESOURCE_DIR: undefined };
      const app = await d.launch(['--silent'], { env: { ...installedEnv, ...switches.trayDump(dump) } });

      const icons = await eventually(async () => {
        const r = await d.xwin('tray-icons', String(app.pid));
        const docked = r.code === 0 ? JSON.parse(r.stdout).filter((w) => w.viewable && w.width > 1) : [];
        return docked.length ? docked : null;
      }, { timeout: 30000, what: 'the tray icon docked in the tray host' });
      t2.diagnostic(`tray icon: ${JSON.stringify(icons)}`);
      await eventually(() => fs.existsSync(dump) && fs.readFileSync(dump, 'utf8').includes('"quit"'),
        { what: 'the tray menu with its quit item' });
      assert.deepEqual((await app.windows()).filter((w) => w.viewable && w.width >= 200), [], '--silent showed a window');

      // Opened from the menu as a user would (a second launch): the window
      // needs the web module beside the installed program.
      const second = await d.launch([], { devtools: false, env: installedEnv });
      assert.deepEqual(await second.exited, { code: 0, signal: null });
      const page = await app.mainPage(45000);
      const snapshot = await app.invoke(page, 'connection_start');
      assert.equal(snapshot.state, 'Connected', JSON.stringify(snapshot));

      // The engine runs from the installed slot for this user's data.
      const engines = processesMentioning(ENGINE);
      assert.equal(engines.length, 1, JSON.stringify(engines));
      assert.ok(engines[0].cmdline.includes(d.dataDir), engines[0].cmdline);
      assert.match(d.diagnosticLog(), /geo data installed files=.*geoip\.metadb/);

      app.proc.signal('SIGTERM');
      assert.deepEqual(await app.exited, { code: 0, signal: null });
      assert.ok(!isAlive(engines[0].pid), `engine ${engines[0].pid} outlived the program`);
      assert.deepEqual(processesMentioning(ENGINE), []);
    });
  });

  await t.test('removal leaves nothing of the package behind', async () => {
    await removePackage();
    assert.ok(!(await installed()));
    const left = paths.filter((p) => !before.has(p) && exists(p));
    assert.deepEqual(left, [], 'left after removal');
  });
});
