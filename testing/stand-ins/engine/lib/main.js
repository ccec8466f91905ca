'use strict';
// Process behaviour of the engine: flags, home directory and profile file, start-up order
// (parse, controller, listeners, providers), signals, exit codes, and the fault switches.

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const log = require('./log');
const { parseProfile, ProfileError } = require('./profile');
const { Registry } = require('./proxies');
const { Inbound } = require('./inbound');
const { Controller } = require('./controller');

const VERSION = process.env.STANDIN_ENGINE_VERSION || 'v1.19.9';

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

  // Installs a parsed profile. Listeners follow it only on first start or with force,
  // as PUT /configs does; controller settings are never touched here.
  async install(cfg, { force }) {
    this.registry = new Registry(cfg, this.home);
    this.general = { ...cfg.general };
    log.setLevel(cfg.general.logLevel);
    if (force || !this.want) {
      this.want = {
        mixed: cfg.general.mixedPort, http: cfg.general.port, socks: cfg.general.socksPort,
        allowLan: cfg.general.allowLan, bindAddress: cfg.general.bindAddress,
      };
      await this.inbound.apply(this.want);
    }
  }

  async applyProfile(cfg, opts) {
    await this.install(cfg, opts);
    await this.registry.loadProviders();
  }

  async start(cfg) {
    this.controllerCfg = this.controllerSettings(cfg);
    await this.controller.start(this.controllerCfg.address);
    await this.install(cfg, { force: true });
    // The controller answers once listeners are bound; provider nodes arrive later, as
    // with the engine's first provider fetch.
    this.openGate();
    await this.registry.loadProviders();
  }

  // SIGHUP: re-read the -f file and re-apply everything, the controller included.
  async reload() {
    let cfg;
    try {
      const text = this.configFile === '-' ? this.configText : fs.readFileSync(this.configFile, 'utf8');
      cfg = parseProfile(text, { home: this.home, source: this.configFile });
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
  const started = Date.now();
  if (!flags.t) log.info('Start initial configuration in progress');
  let cfg;
  try {
    if (fault === 'parse') {
      throw new ProfileError('yaml: line 1: stand-in parse failure (STANDIN_ENGINE_FAIL=parse)');
    }
    cfg = parseProfile(text, { home, source });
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

  const engine = new Engine({ home, configFile: configString ? '-' : configFile, configText: text, overrides });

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
