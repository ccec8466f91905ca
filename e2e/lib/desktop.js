'use strict';
// One private desktop for one test: a temp HOME and XDG folders, an Xvfb
// display, optionally a tray host (trayer), a session bus with an unlocked
// GNOME keyring, the panel stand-in, the engine stand-in installed as the
// program's engine, and the program itself with its DevTools port behind the
// relay. Everything started here is stopped and reaped by close().
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const readline = require('node:readline');
const { start, run, eventually, freePort, processesMentioning, isAlive } = require('./procs');
const { startShim } = require('./cdp_shim');

const ROOT = path.resolve(__dirname, '..', '..');
const XWIN = path.join(ROOT, 'e2e', 'tools', 'xwin.py');
const PYTHON = '/usr/bin/python3'; // Debian's, where python3-xlib is installed
const ENGINE_STANDIN = path.join(ROOT, 'testing', 'stand-ins', 'engine', 'mihomo');
const PANEL_STANDIN = path.join(ROOT, 'testing', 'stand-ins', 'panel');
const NOTIFICATION_STANDIN = path.join(ROOT, 'testing', 'stand-ins', 'notifications', 'notification_standin.py');
const ENGINE_NAME = 'mihomo-x86_64-unknown-linux-gnu';
const { writeGeoFiles } = require(path.join(ROOT, 'testing', 'stand-ins', 'engine', 'lib', 'geo.js'));
const KEYRING_PASSWORD = 'norvel-e2e';
const KEYRING_SERVICE = 'com.norvel.desktop';
const DEMO = { email: 'demo@norvelvpn.test', password: 'Demo123456' };

function programPath() {
  const given = process.env.NORVEL_E2E_PROGRAM;
  if (given) return path.resolve(given);
  for (const preset of ['ci', 'dev']) {
    const p = path.join(ROOT, 'build', preset, 'norvel-desktop');
    if (fs.existsSync(p)) return p;
  }
  throw new Error('norvel-desktop not built (set NORVEL_E2E_PROGRAM)');
}

// Nothing a test starts may reach past loopback: the program runs with this
// library preloaded, which refuses and records any outside name or address.
// It is built beside the program; an installed program takes the ci build's.
function loopbackGuardPath(program) {
  const name = 'libnorvel-loopback-guard.so';
  const candidates = [path.join(path.dirname(program), name), path.join(ROOT, 'build', 'ci', name)];
  const found = candidates.find((p) => fs.existsSync(p));
  if (!found) throw new Error(`${name} not built (looked in ${candidates.join(', ')})`);
  return found;
}

// The backup bases (and the base and network probe without a panel): a
// loopback port nothing listens on (discard), refused at once.
const CLOSED_BASE = 'http://127.0.0.1:9';

function firstLine(stream, what, timeout = 20000) {
  return new Promise((resolve, reject) => {
    const rl = readline.createInterface({ input: stream });
    const timer = setTimeout(() => { rl.close(); reject(new Error(`no ${what} within ${timeout} ms`)); }, timeout);
    rl.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); rl.close(); });
    rl.once('close', () => { clearTimeout(timer); reject(new Error(`${what}: stream closed`)); });
  });
}

class Desktop {
  constructor(name, options) {
    this.name = name;
    this.options = options;
    this.procs = [];
    this.apps = [];
    this.artifacts = path.join(ROOT, 'build', 'e2e', name.replace(/[^A-Za-z0-9_.-]+/g, '-').slice(0, 60).replace(/-+$/, ''));
    fs.rmSync(this.artifacts, { recursive: true, force: true });
    fs.mkdirSync(this.artifacts, { recursive: true });
    this.tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'norvel-e2e-'));
    this.home = this.tmp;
    this.dataDir = path.join(this.tmp, 'data-dir');
    this.resourceDir = path.join(this.tmp, 'resources');
    this.runtimeDir = path.join(this.tmp, 'run');
    this.stateHome = path.join(this.tmp, 'state');
    this.logDir = path.join(this.stateHome, 'NorvelVPN', 'logs');
    this.guardLog = path.join(this.tmp, 'loopback-guard.log');
    // In the artifacts, not the temp folder: the service's command line names
    // it, and whatever names the temp folder after the test is a stray.
    this.noticeLog = path.join(this.artifacts, 'notices.jsonl');
    for (const d of [this.dataDir, path.join(this.resourceDir, 'binaries'), this.stateHome,
      path.join(this.tmp, 'config'), path.join(this.tmp, 'data'), path.join(this.tmp, 'cache')]) {
      fs.mkdirSync(d, { recursive: true });
    }
    fs.mkdirSync(this.runtimeDir, { recursive: true, mode: 0o700 });
    // Node follows the link back to the stand-in's folder and its modules.
    fs.symlinkSync(ENGINE_STANDIN, path.join(this.resourceDir, 'binaries', ENGINE_NAME));
    // Placeholder geo databases where the real ones ship, unless a test wants none.
    if (options.geo !== false) writeGeoFiles(path.join(this.resourceDir, 'geo'));
    if (options.config) {
      fs.writeFileSync(path.join(this.dataDir, 'config.json'), JSON.stringify(options.config, null, 2));
    }
  }

  log(file) { return path.join(this.artifacts, file); }

  baseEnv() {
    const env = {
      PATH: process.env.PATH,
      LANG: 'C.UTF-8',
      HOME: this.home,
      XDG_CONFIG_HOME: path.join(this.tmp, 'config'),
      XDG_DATA_HOME: path.join(this.tmp, 'data'),
      XDG_CACHE_HOME: path.join(this.tmp, 'cache'),
      XDG_STATE_HOME: this.stateHome,
      XDG_RUNTIME_DIR: this.runtimeDir,
      NO_COLOR: '1',
    };
    if (this.display) env.DISPLAY = this.display;
    if (this.busAddress) env.DBUS_SESSION_BUS_ADDRESS = this.busAddress;
    else env.DBUS_SESSION_BUS_ADDRESS = `unix:path=${path.join(this.runtimeDir, 'no-bus')}`;
    return env;
  }

  track(proc) { this.procs.push(proc); return proc; }

  async startDisplay() {
    const xvfb = this.track(start('Xvfb', 'Xvfb',
      ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1920x1080x24', '-noreset'],
      { stdio: ['ignore', 'ignore', fs.openSync(this.log('xvfb.log'), 'a'), 'pipe'] }));
    const number = await firstLine(xvfb.child.stdio[3], 'display number from Xvfb');
    this.display = `:${number}`;
  }

  async startTray() {
    this.track(start('trayer', 'trayer',
      ['--edge', 'top', '--align', 'right', '--widthtype', 'request', '--height', '24', '--SetDockType', 'true'],
      { env: this.baseEnv(), logPath: this.log('trayer.log') }));
    await eventually(async () => (await this.xwin('tray-ready')).code === 0,
      { what: 'trayer to own the tray selection', interval: 50 });
  }

  // A private session bus whose lifetime is the stdin of the shell inside it:
  // closing that pipe ends the shell, dbus-run-session, the bus and the
  // keyring daemon with it.
  async startBus() {
    const env = this.baseEnv();
    delete env.DISPLAY; // nothing on this bus may prompt
    delete env.DBUS_SESSION_BUS_ADDRESS;
    const script = `printf %s '${KEYRING_PASSWORD}' | gnome-keyring-daemon --unlock --components=secrets >/dev/null || exit 70
echo "$DBUS_SESSION_BUS_ADDRESS"
exec cat >/dev/null`;
    const bus = this.track(start('dbus-run-session', 'dbus-run-session', ['--', 'sh', '-c', script],
      { env, stdio: ['pipe', 'pipe', fs.openSync(this.log('bus.log'), 'a')] }));
    this.bus = bus;
    this.busAddress = await firstLine(bus.child.stdout, 'session bus address');
  }

  // The desktop's notification service, recording what it is given.
  async startNotifications() {
    const env = { ...this.baseEnv() };
    delete env.DISPLAY;
    const service = this.track(start('notifications', PYTHON, [NOTIFICATION_STANDIN, this.noticeLog],
      { env, stdio: ['ignore', 'pipe', fs.openSync(this.log('notifications.log'), 'a')] }));
    const line = await firstLine(service.child.stdout, 'notification service ready');
    if (line !== 'ready') throw new Error(`notification service: ${line}`);
  }

  // Every notice shown so far: [{app_name, summary, body, hints}].
  notices() {
    try {
      return fs.readFileSync(this.noticeLog, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    } catch {
      return [];
    }
  }

  async startPanel() {
    const panel = this.track(start('panel', process.execPath, [PANEL_STANDIN, '--port', '0'],
      { env: { PATH: process.env.PATH }, stdio: ['ignore', 'pipe', fs.openSync(this.log('panel.log'), 'a')] }));
    this.panelUrl = await firstLine(panel.child.stdout, 'panel base URL');
    panel.child.stdout.resume();
  }

  async panelRequest(method, route, body) {
    const res = await fetch(`${this.panelUrl}${route}`, {
      method,
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    const text = await res.text();
    if (!res.ok) throw new Error(`${method} ${route}: ${res.status} ${text}`);
    return JSON.parse(text);
  }

  // Signs the demo account in at the panel and stores its token and
  // subscription address where the program looks for them.
  async signIn() {
    const { data } = await this.panelRequest('POST', '/api/v1/passport/auth/login', DEMO);
    await this.secretStore('auth_data', data.auth_data);
    await this.secretStore('subscribe_url', data.subscribe_url);
    this.token = data.auth_data;
    return data;
  }

  async secretStore(account, value) {
    const r = await run('secret-tool',
      ['store', '--label', `NorvelVPN ${account}`, 'service', KEYRING_SERVICE, 'account', account],
      { env: this.baseEnv(), input: value });
    if (r.code !== 0) throw new Error(`secret-tool store ${account}: ${r.stderr}`);
  }

  async secretLookup(account) {
    const r = await run('secret-tool', ['lookup', 'service', KEYRING_SERVICE, 'account', account],
      { env: this.baseEnv() });
    return r.code === 0 ? r.stdout : null;
  }

  async gsettings(key, schema = 'org.gnome.system.proxy') {
    const r = await run('gsettings', ['get', schema, key], { env: this.baseEnv() });
    if (r.code !== 0) throw new Error(`gsettings get ${schema} ${key}: ${r.stderr}`);
    return r.stdout.trim();
  }

  xwin(...args) {
    return run(PYTHON, [XWIN, ...args], { env: this.baseEnv() });
  }

  async windows(pid) {
    const r = await this.xwin('windows', String(pid));
    if (r.code !== 0) throw new Error(`xwin windows: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  async screenshot(windowId, file) {
    const out = path.join(this.artifacts, file);
    const r = await this.xwin('shot', String(windowId), out);
    if (r.code !== 0) throw new Error(`xwin shot: ${r.stderr}`);
    return out;
  }

  // A screenshot once the window has stopped changing (two equal shots in a
  // row), or the last one taken when it keeps animating.
  async settledScreenshot(windowId, file, timeout = 15000) {
    const out = await this.screenshot(windowId, file);
    let previous = fs.readFileSync(out);
    try {
      await eventually(async () => {
        await this.screenshot(windowId, file);
        const now = fs.readFileSync(out);
        const same = now.equals(previous);
        previous = now;
        return same;
      }, { timeout, interval: 300, what: 'the window to stop changing' });
    } catch { /* an animation that never ends: keep the last frame */ }
    return out;
  }

  // The program under test: options.program (an installed one), else the build's.
  program() { return this.options.program ?? programPath(); }

  appEnv(extra = {}) {
    const env = {
      ...this.baseEnv(),
      NORVEL_TEST_DATA_DIR: this.dataDir,
      NORVEL_TEST_RESOURCE_DIR: this.resourceDir,
      VITE_XBOARD_BASE_URL: this.panelUrl ?? CLOSED_BASE,
      VITE_XBOARD_BACKUP_URL: CLOSED_BASE,
      VITE_XBOARD_BACKUP_URL_2: CLOSED_BASE,
      LD_PRELOAD: loopbackGuardPath(this.program()),
      NORVEL_LOOPBACK_GUARD_LOG: this.guardLog,
      NORVEL_PROBE_TARGETS: new URL(this.panelUrl ?? CLOSED_BASE).host,
      NORVEL_GEO_MIRROR_URL: CLOSED_BASE,
      QTWEBENGINE_DISABLE_SANDBOX: '1',
      QT_QPA_PLATFORM: 'xcb',
      XDG_CURRENT_DESKTOP: 'GNOME',
      ...this.options.env,
      ...extra,
    };
    for (const [k, v] of Object.entries(env)) if (v === undefined) delete env[k];
    return env;
  }

  // Starts norvel-desktop. The first launch owns the DevTools port; later
  // launches (second instances) get none.
  async launch(args = [], { env = {}, devtools = true } = {}) {
    const index = this.apps.length;
    const extra = { ...env };
    let debugPort = null;
    if (devtools) {
      debugPort = await freePort();
      extra.QTWEBENGINE_REMOTE_DEBUGGING = `127.0.0.1:${debugPort}`;
    }
    const proc = start(`norvel-desktop#${index}`, this.program(), args,
      { env: this.appEnv(extra), logPath: this.log(`program-${index}.log`) });
    const app = new App(this, proc, debugPort);
    this.apps.push(app);
    return app;
  }

  bootLog() {
    try {
      return fs.readFileSync(path.join(this.logDir, 'boot.log'), 'utf8');
    } catch {
      return '';
    }
  }

  diagnosticLog() {
    try {
      return fs.readFileSync(path.join(this.logDir, 'diagnostic.log'), 'utf8');
    } catch {
      return '';
    }
  }

  settings() {
    return JSON.parse(fs.readFileSync(path.join(this.dataDir, 'config.json'), 'utf8'));
  }

  // Engines started for this desktop: their command line names its data folder.
  engines() {
    return processesMentioning(this.dataDir).filter((p) => !p.cmdline.includes('norvel-desktop'));
  }

  async close() {
    const errors = [];
    for (const app of this.apps.reverse()) {
      try { await app.close(); } catch (e) { errors.push(e); }
    }
    // Whatever still mentions this desktop's folders is a stray: name it, then end it.
    const strays = processesMentioning(this.tmp);
    for (const s of strays) {
      try { process.kill(s.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    if (this.bus) this.bus.child.stdin.end();
    for (const p of this.procs.reverse()) {
      await p.stop(p === this.bus ? 5000 : 2000);
    }
    for (const f of ['boot.log', 'diagnostic.log', 'app.log']) {
      try { fs.copyFileSync(path.join(this.logDir, f), this.log(f)); } catch { /* not written */ }
    }
    try { fs.copyFileSync(path.join(this.dataDir, 'config.json'), this.log('config.json')); } catch { /* none */ }
    let outside = '';
    try { outside = fs.readFileSync(this.guardLog, 'utf8').trim(); } catch { /* none made */ }
    fs.rmSync(this.tmp, { recursive: true, force: true });
    if (outside) {
      errors.push(new Error(`reached past loopback during the test: ${[...new Set(outside.split('\n'))].join(', ')}`));
    }
    if (strays.length) {
      errors.push(new Error(`stray processes after the test: ${strays.map((s) => `${s.pid} ${s.cmdline}`).join('; ')}`));
    }
    if (errors.length) throw errors[0];
  }
}

class App {
  constructor(desktop, proc, debugPort) {
    this.desktop = desktop;
    this.proc = proc;
    this.pid = proc.pid;
    this.debugPort = debugPort;
    this.browser = null;
    this.shim = null;
  }

  get exited() { return this.proc.exited; }
  get running() { return this.proc.running; }

  // The program's pages through the DevTools protocol (playwright-core).
  async connect(timeout = 30000) {
    if (this.browser) return this.browser;
    const { chromium } = require('playwright-core');
    this.shim = await startShim(this.debugPort);
    this.browser = await eventually(async () => {
      if (!this.running) throw new Error(`program exited: ${JSON.stringify(this.proc.exit)}`);
      try {
        return await chromium.connectOverCDP(this.shim.endpoint, { timeout: 5000 });
      } catch (e) {
        if (!this.running) throw e;
        return null;
      }
    }, { timeout, interval: 200, what: 'the DevTools endpoint' });
    return this.browser;
  }

  async pages() {
    const browser = await this.connect();
    return browser.contexts().flatMap((c) => c.pages());
  }

  // The main window's page: the app:// page that is not the onboarding route.
  async mainPage(timeout = 30000) {
    return eventually(async () => {
      const pages = await this.pages();
      return pages.find((p) => p.url().startsWith('app://') && !p.url().includes('onboarding'));
    }, { timeout, interval: 200, what: 'the main page' });
  }

  // The command's answer as {ok: value} or {err: the rejection as the page got it}.
  call(page, command, args = {}) {
    return page.evaluate(([c, a]) => window.__NORVEL__.invoke(c, a).then((ok) => ({ ok }), (err) => ({ err })),
      [command, args]);
  }

  invoke(page, command, args = {}) {
    return page.evaluate(([c, a]) => window.__NORVEL__.invoke(c, a), [command, args]);
  }

  windows() { return this.desktop.windows(this.pid); }

  async visibleWindows() {
    return (await this.windows()).filter((w) => w.viewable && w.width > 1);
  }

  // The main window: the largest top-level window of the program.
  async mainWindow() {
    const all = await this.windows();
    return all.filter((w) => w.width >= 600).sort((a, b) => b.width * b.height - a.width * a.height)[0] ?? null;
  }

  async close() {
    if (this.browser) {
      try { await this.browser.close(); } catch { /* the program is gone */ }
      this.browser = null;
    }
    if (this.shim) {
      await this.shim.close();
      this.shim = null;
    }
    await this.proc.stop(8000);
  }
}

// test body wrapper: withDesktop(t, {tray, signedIn, notifications, config, env, program}, async (d) => {...})
async function withDesktop(t, options, body) {
  const d = new Desktop(t.name, options);
  let failure = null;
  try {
    await d.startDisplay();
    await d.startBus();
    if (options.notifications) await d.startNotifications();
    if (options.tray) await d.startTray();
    await d.startPanel();
    if (options.signedIn) await d.signIn();
    await body(d);
  } catch (e) {
    failure = e;
  }
  try {
    await d.close();
  } catch (e) {
    failure = failure ?? e;
  }
  if (failure) {
    failure.message += `\n  logs: ${d.artifacts}`;
    throw failure;
  }
}

module.exports = { withDesktop, Desktop, eventually, isAlive, ROOT, DEMO, PYTHON, XWIN, programPath };
