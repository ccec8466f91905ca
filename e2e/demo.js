'use strict';
// The demo behind scripts/demo: the panel stand-in, the engine stand-in
// installed as the program's engine, and norvel-desktop pointed at the panel.
//   node e2e/demo.js PROGRAM            on the caller's display, until the program ends
//   node e2e/demo.js PROGRAM --headless on a private Xvfb display: screenshot of the main window
const fs = require('node:fs');
const path = require('node:path');
const readline = require('node:readline');
const { Desktop, ROOT, DEMO, eventually } = require('./lib/desktop');
const { start } = require('./lib/procs');
const { writeGeoFiles } = require(path.join(ROOT, 'testing', 'stand-ins', 'engine', 'lib', 'geo.js'));

const [program, mode] = process.argv.slice(2);
process.env.NORVEL_E2E_PROGRAM = path.resolve(program);

async function headless() {
  const d = new Desktop('demo', {});
  try {
    await d.startDisplay();
    await d.startBus();
    await d.startTray();
    await d.startPanel();
    const app = await d.launch();
    const main = await eventually(async () => {
      const w = await app.mainWindow();
      return w && w.viewable ? w : null;
    }, { timeout: 60000, what: 'the main window' });
    const shot = await d.settledScreenshot(main.id, 'main-window.png');
    console.log(`demo: screenshot of the main window: ${path.relative(process.cwd(), shot)}`);

    // What a new user does next: sign in with the demo account.
    const page = await app.mainPage();
    await page.getByPlaceholder('请输入邮箱').fill(DEMO.email);
    await page.getByPlaceholder('请输入密码').fill(DEMO.password);
    await page.getByRole('button', { name: '立即登录' }).click();
    await page.getByText('未连接').first().waitFor({ timeout: 30000 });
    const home = await d.settledScreenshot(main.id, 'main-window-signed-in.png');
    console.log(`demo: signed in as ${DEMO.email}: ${path.relative(process.cwd(), home)}`);
  } finally {
    await d.close();
  }
}

async function onDisplay() {
  const demoDir = path.join(ROOT, 'build', 'demo');
  const resources = path.join(demoDir, 'resources');
  const binaries = path.join(resources, 'binaries');
  fs.mkdirSync(binaries, { recursive: true });
  const engine = path.join(binaries, 'mihomo-x86_64-unknown-linux-gnu');
  fs.rmSync(engine, { force: true });
  fs.symlinkSync(path.join(ROOT, 'testing', 'stand-ins', 'engine', 'mihomo'), engine);
  // Placeholder geo databases the stand-in engine accepts, where the real ones would ship.
  writeGeoFiles(path.join(resources, 'geo'));
  fs.mkdirSync(path.join(demoDir, 'data'), { recursive: true });
  // A program in a build folder must not register itself to start at every
  // login of the developer's session: launch at login starts off here.
  const config = path.join(demoDir, 'data', 'config.json');
  if (!fs.existsSync(config)) fs.writeFileSync(config, JSON.stringify({ autoStart: false }));

  const panel = start('panel', process.execPath, [path.join(ROOT, 'testing', 'stand-ins', 'panel'), '--port', '0'],
    { stdio: ['ignore', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: panel.child.stdout });
    rl.once('line', (l) => { resolve(l.trim()); rl.close(); });
    panel.exited.then(() => reject(new Error('panel stand-in ended')));
  });
  panel.child.stdout.resume();
  console.log(`demo: panel stand-in at ${url}`);
  console.log(`demo: sign in with ${DEMO.email} / ${DEMO.password}`);

  const app = start('norvel-desktop', process.env.NORVEL_E2E_PROGRAM, process.argv.slice(4), {
    stdio: 'inherit',
    env: {
      ...process.env,
      NORVEL_TEST_DATA_DIR: path.join(demoDir, 'data'),
      NORVEL_TEST_RESOURCE_DIR: resources,
      // Every base at the stand-in: the built-in backups are outside names.
      VITE_XBOARD_BASE_URL: url,
      VITE_XBOARD_BACKUP_URL: url,
      VITE_XBOARD_BACKUP_URL_2: url,
      NORVEL_PROBE_TARGETS: new URL(url).host,
      NORVEL_GEO_MIRROR_URL: 'http://127.0.0.1:9',
      QTWEBENGINE_DISABLE_SANDBOX: '1',
    },
  });
  const forward = (sig) => process.on(sig, () => app.signal(sig));
  forward('SIGINT');
  forward('SIGTERM');
  const exit = await app.exited;
  await panel.stop();
  process.exitCode = exit.code ?? 1;
}

(mode === '--headless' ? headless() : onDisplay()).catch((e) => {
  console.error(`demo: ${e.message}`);
  process.exit(1);
});
