'use strict';
// Process behaviour of the engine: flags, home directory and profile file, start-up order
// (parse with geo downloads, controller, listeners a moment later, providers, then the tunnel
// opens), signals, exit codes, and the fault switches.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const log = require('./log');
const { parseProfile, ProfileError } = require('./profile');
const { Registry } = require('./proxies');
const { Inbound } = require('./inbound');
const { Controller } = require('./controller');

const VERSION = process.env.STANDIN_ENGINE_VERSION || 'v1.19.9';

// A duration switch in ms: unset or empty gives the default, a bad value is reported and ignored.
function envMs(name, dflt) {
  const v = process.env[name];
  if (v === undefined || v === '') return dflt;
  const n = Number(v);
  if (Number.isFinite(n) && n >= 0) return n;
  log.warn(`stand-in: bad ${name}=${v} ignored`);
  return dflt;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const FLAGS = {
  d: 'string', f: 'string', config: 'string', t: 'bool', v: 'bool', 'ext-ctl': 'string', secret: 'string',
  'ext-ui': 'string', 'ext-ctl-unix': 'string', 'ext-ctl-pipe': 'string', m: 'bool',
};

function usage() {
  return [
    'Usage of mihomo:',
    '  -config string\n    \tbase64-encoded configuration string',
    '  -d string\n    \tset configuration directory',
    '  -ext-ctl string\n    \toverride external controller address',
    '  -ext-ctl-pipe string\n    \toverride external controller pipe address',
    '  -ext-ctl-unix string\n    \toverride external controller unix address',
    '  -ext-ui string\n    \toverride external ui directory',
    '  -f string\n    \tspecify configuration file',
    '  -m\tset geodata mode',
    '  -secret string\n    \toverride secret for RESTful API',
    '  -t\ttest configuration and exit',
    '  -v\tshow current version of mihomo',
    '',
  ].join('\n');
}

// Go's flag package: -name value, -name=value, --name; parsing stops at the first non-flag.
function parseFlags(argv) {
  const out = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    if (a === '--') break;
    if (!a.startsWith('-') || a === '-') break;
    let name = a.replace(/^--?/, '');
    let value;
    const eq = name.indexOf('=');
    if (eq >= 0) {
      value = name.slice(eq + 1);
      name = name.slice(0, eq);
    }
    if (name === 'h' || name === 'help') {
      process.stderr.write(usage());
      process.exit(0);
    }
    const kind = FLAGS[name];
    if (!kind) {
      process.stderr.write(`flag provided but not defined: -${name}\n${usage()}`);
      process.exit(2);
    }
    if (kind === 'bool') {
      out[name] = value === undefined ? true : ['1', 't', 'T', 'true', 'TRUE', 'True'].includes(value);
      continue;
    }
    if (value === undefined) {
      if (i + 1 >= argv.length) {
        process.stderr.write(`flag needs an argument: -${name}\n${usage()}`);
        process.exit(2);
      }
      value = argv[++i];
    }
    out[name] = value;
  }
  return out;
}

function defaultHome() {
  const h = path.join(os.homedir(), '.config', 'mihomo');
  if (!fs.existsSync(h) && process.env.XDG_CONFIG_HOME) return path.join(process.env.XDG_CONFIG_HOME, 'mihomo');
  return h;
}

function die(msg) {
  log.fatal(msg);
  process.exit(1);
}

class Engine {
  constructor({ home, configFile, configText, overrides }) {
    this.version = VERSION;
    this.home = home;
    this.configFile = configFile;
    this.configText = configText;
    this.overrides = overrides;
    this.registry = null;
    this.general = null;
    this.want = null;
    this.users = [];
    this.geodataMode = false;
    // Until providers have loaded, and while a profile is being applied, the tunnel is
    // suspended: new proxy connections are closed. Counted, as applies may overlap.
    this.suspended = 1;
    this.listenDelayMs = envMs('STANDIN_ENGINE_LISTEN_DELAY_MS', 300);
    this.providerDelayMs = envMs('STANDIN_ENGINE_PROVIDER_DELAY_MS', 0);
    this.inbound = new Inbound(this);
    this.controller = new Controller(this);
    let open;
    this.ready = new Promise((r) => { open = r; });
    this.openGate = open;
    this.versionAnswers = 0;
    // Crash faults hook in here: the first may end the process instead of an answer.
    this.onVersionRequest = () => {};
    this.onVersionAnswer = () => {};
  }

  get tunnelOpen() {
    return this.suspended === 0;
  }

  parse(text, source) {
    return parseProfile(text, { home: this.home, source, geodataMode: this.geodataMode });
  }

  versionAnswered() {
    this.versionAnswers += 1;
    this.onVersionAnswer(this.versionAnswers);
  }

  controllerSettings(cfg) {
    return {
      ...cfg.controller,
      address: this.overrides.extCtl ?? cfg.controller.address,
      secret: this.overrides.secret ?? cfg.controller.secret,
    };
  }

  // Installs a parsed profile: proxies, rules, general settings and users follow every profile;
  // the listener settings (ports, LAN, auth bypass prefixes) only the first one or a forced one,
  // as PUT /configs does. Returns whether the listeners must be re-applied.
  installProfile(cfg, { force }) {
    const rebind = force || !this.want;
    this.registry = new Registry(cfg, this.home);
    const skip = rebind ? cfg.general.skipAuthPrefixes : this.general.skipAuthPrefixes;
    this.general = { ...cfg.general, skipAuthPrefixes: skip };
    this.users = cfg.users;
    log.setLevel(cfg.general.logLevel);
    if (rebind) {
      this.want = {
        mixed: cfg.general.mixedPort, http: cfg.general.port, socks: cfg.general.socksPort,
        allowLan: cfg.general.allowLan, bindAddress: cfg.general.bindAddress,
      };
    }
    return rebind;
  }

  // `iptables.enable` makes the engine set up firewall redirection on Linux; the stand-in never
  // touches the firewall, so it fails as the engine does when that goes wrong: an error line,
  // then exit code 2 (here on every platform, so a profile that lets the key through fails
  // everywhere).
  applyIptables(cfg) {
    if (!cfg.iptables.enable) return;
    const why = cfg.iptables.tun ? 'when tun is enabled, iptables cannot be set automatically'
      : !cfg.iptables.tproxyPort ? 'tproxy-port must be greater than zero'
        : 'exec: "iptables": the stand-in engine never changes the firewall';
    log.error(`[IPTABLES] setting iptables failed: ${why}`);
    process.exit(2);
  }

  async loadProviders() {
    if (this.providerDelayMs) await sleep(this.providerDelayMs);
    await this.registry.loadProviders();
  }

  // PUT /configs and SIGHUP: the tunnel is suspended for the whole apply, first provider loads
  // included, and the caller answers only afterwards.
  async applyProfile(cfg, { force }) {
    this.suspended += 1;
    try {
      if (this.installProfile(cfg, { force })) await this.inbound.apply(this.want);
      this.applyIptables(cfg);
      await this.loadProviders();
    } finally {
      this.suspended -= 1;
    }
  }

  // First start. The controller answers as soon as it is bound; the listeners bind a moment
  // later (STANDIN_ENGINE_LISTEN_DELAY_MS, GET /configs shows mixed-port 0 meanwhile); proxy
  // connections are served only once providers have loaded.
  async start(cfg) {
    this.controllerCfg = this.controllerSettings(cfg);
    await this.controller.start(this.controllerCfg.address);
    this.installProfile(cfg, { force: true });
    this.openGate();
    if (this.listenDelayMs) await sleep(this.listenDelayMs);
    await this.inbound.apply(this.want);
    this.applyIptables(cfg);
    await this.loadProviders();
    this.suspended -= 1;
  }

  // SIGHUP: re-read the -f file and re-apply everything, the controller included.
  async reload() {
    let cfg;
    try {
      const text = this.configFile === '-' ? this.configText : fs.readFileSync(this.configFile, 'utf8');
      cfg = await this.parse(text, this.configFile);
    } catch (e) {
      log.error(`Parse config error: ${e.message}`);
      return;
    }
    const next = this.controllerSettings(cfg);
    if (next.address !== this.controllerCfg.address) {
      await this.controller.stop();
      this.controllerCfg = next;
      await this.controller.start(next.address);
    }
    this.controllerCfg = next;
    await this.applyProfile(cfg, { force: true });
  }
}

async function main(argv) {
  const flags = parseFlags(argv);
  if (flags.v) {
    process.stdout.write(`Mihomo Meta ${VERSION} ${process.platform} ${process.arch === 'x64' ? 'amd64' : process.arch} with node${process.versions.node} stand-in\n`);
    process.exit(0);
  }

  const env = process.env;
  let home = flags.d ?? env.CLASH_HOME_DIR ?? defaultHome();
  home = path.resolve(process.cwd(), home);
  const fileFlag = flags.f ?? env.CLASH_CONFIG_FILE;
  const configString = flags.config ?? env.CLASH_CONFIG_STRING;
  const configFile = fileFlag === '-' ? '-' : fileFlag ? path.resolve(process.cwd(), fileFlag) : path.join(home, 'config.yaml');
  const overrides = {
    extCtl: flags['ext-ctl'] ?? env.CLASH_OVERRIDE_EXTERNAL_CONTROLLER,
    secret: flags.secret ?? env.CLASH_OVERRIDE_SECRET,
  };

  try {
    fs.mkdirSync(home, { recursive: true });
  } catch (e) {
    die(`Initial configuration directory error: ${e.message}`);
  }

  let text;
  let source = configFile;
  if (configString) {
    text = Buffer.from(configString, 'base64').toString('utf8');
    source = 'config string';
  } else if (configFile === '-') {
    text = fs.readFileSync(0, 'utf8');
  } else {
    if (!fs.existsSync(configFile)) {
      // Like the engine: a missing profile is created with a lone mixed-port rather than failing.
      try {
        fs.mkdirSync(path.dirname(configFile), { recursive: true });
        fs.writeFileSync(configFile, 'mixed-port: 7890\n');
        log.info(`Can't find config, create a initial config file`);
      } catch (e) {
        die(`Initial configuration directory error: ${e.message}`);
      }
    }
    try {
      text = fs.readFileSync(configFile, 'utf8');
    } catch (e) {
      die(`Parse config error: ${e.message}`);
    }
  }

  const fault = env.STANDIN_ENGINE_FAIL;
  if (fault && !['parse', 'no-version'].includes(fault)) log.warn(`stand-in: unknown STANDIN_ENGINE_FAIL=${fault} ignored`);
  if (env.STANDIN_ENGINE_GEO) {
    log.warn('stand-in: STANDIN_ENGINE_GEO is gone and ignored: put geo files in the home (make-geo.js) or serve them on loopback (geo-mirror.js)');
  }
  const engine = new Engine({ home, configFile: configString ? '-' : configFile, configText: text, overrides });
  engine.geodataMode = !!flags.m;
  const started = Date.now();
  if (!flags.t) log.info('Start initial configuration in progress');
  let cfg;
  try {
    if (fault === 'parse') {
      throw new ProfileError('yaml: line 1: stand-in parse failure (STANDIN_ENGINE_FAIL=parse)');
    }
    cfg = await engine.parse(text, source);
  } catch (e) {
    if (!(e instanceof ProfileError)) throw e;
    if (flags.t) {
      log.error(e.message);
      process.stdout.write(`configuration file ${source} test failed\n`);
      process.exit(1);
    }
    die(`Parse config error: ${e.message}`);
  }
  if (flags.t) {
    process.stdout.write(`configuration file ${source} test is successful\n`);
    process.exit(0);
  }
  log.setLevel(cfg.general.logLevel);
  log.info(`Initial configuration complete, total time: ${Date.now() - started}ms`);

  const stop = async () => {
    log.warn('Mihomo shutting down');
    process.exit(0);
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
  process.on('SIGHUP', () => engine.reload().catch((e) => log.error(e.message)));

  scheduleCrash(engine, env);
  await engine.start(cfg);
}

function crash(variable, value) {
  process.stderr.write(`panic: stand-in engine dies as asked (${variable}=${value})\n\ngoroutine 1 [running]:\nmain.main()\n`);
  process.exit(2);
}

// The crash faults. A crash is meant to hit an engine that started well, so the clock of
// STANDIN_ENGINE_DIE_AFTER_S starts at the first /version answer (the client's readiness
// signal), never at process start: a slow start on a loaded machine cannot eat the delay.
// Under STANDIN_ENGINE_FAIL=no-version, which never answers /version, it starts once the
// controller answers. STANDIN_ENGINE_DIE_AFTER_VERSIONS needs no clock: /version is answered
// that many times and the next /version request crashes the engine instead.
function scheduleCrash(engine, env) {
  const seconds = env.STANDIN_ENGINE_DIE_AFTER_S;
  const answers = env.STANDIN_ENGINE_DIE_AFTER_VERSIONS;
  const dieAfter = Number(seconds);
  const lastAnswer = Number(answers);
  const timed = !!seconds && dieAfter >= 0;
  const counted = Number.isInteger(lastAnswer) && lastAnswer >= 1;
  if (seconds && !timed) log.warn(`stand-in: bad STANDIN_ENGINE_DIE_AFTER_S=${seconds} ignored`);
  if (answers && !counted) log.warn(`stand-in: bad STANDIN_ENGINE_DIE_AFTER_VERSIONS=${answers} ignored`);

  let clockStarted = false;
  const startClock = () => {
    if (!timed || clockStarted) return;
    clockStarted = true;
    setTimeout(() => crash('STANDIN_ENGINE_DIE_AFTER_S', seconds), dieAfter * 1000);
  };
  engine.onVersionAnswer = startClock;
  engine.onVersionRequest = (answered) => {
    if (counted && answered >= lastAnswer) crash('STANDIN_ENGINE_DIE_AFTER_VERSIONS', answers);
  };
  if (env.STANDIN_ENGINE_FAIL === 'no-version') engine.ready.then(startClock);
}

module.exports = { main, parseFlags };
