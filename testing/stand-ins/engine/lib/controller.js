'use strict';
// The external controller: REST routes, bearer auth, CORS and the streaming endpoints,
// answering with the engine's status codes and bodies.

const http = require('node:http');
const net = require('node:net');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');
const log = require('./log');
const ws = require('./ws');
const { goJson, clock, splitHostPort, joinHostPort } = require('./util');
const { ProfileError, checkSafePath, MODES, LOG_LEVELS, DEFAULT_TEST_URL } = require('./profile');

const MSG_TIMEOUT = { message: 'Timeout' };
const MSG_DELAY_FAILED = { message: 'An error occurred in the delay test' };
const MSG_BODY = { message: 'Body invalid' };
const MSG_NOT_FOUND = { message: 'Resource not found' };
const PROTECTED = new Set(['', 'logs', 'traffic', 'memory', 'version', 'configs', 'proxies', 'group', 'rules',
  'connections', 'providers', 'cache', 'dns', 'restart', 'upgrade', 'storage']);
const CORS_METHODS = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE'];
const CORS_HEADERS = ['content-type', 'authorization'];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Response over Node's ServerResponse.
class NodeRes {
  constructor(res) {
    this.res = res;
    this.extra = {};
  }

  header(k, v) {
    this.extra[k] = v;
  }

  send(status, type, body) {
    const h = { ...this.extra };
    if (type) h['Content-Type'] = type;
    if (status !== 204) h['Content-Length'] = Buffer.byteLength(body);
    this.res.writeHead(status, h);
    this.res.end(body);
  }

  // Headers go out with the first line, as from the engine.
  stream(type) {
    let started = false;
    return (chunk) => {
      if (!started) {
        this.res.writeHead(200, { ...this.extra, 'Content-Type': type });
        started = true;
      }
      return this.res.write(chunk);
    };
  }

  onClose(fn) {
    this.res.on('close', fn);
  }

  // Once the whole answer has been handed to the system.
  onFinish(fn) {
    this.res.once('finish', fn);
  }
}

// Response written by hand on a socket taken over by an upgrade request.
class RawRes {
  constructor(socket) {
    this.socket = socket;
    this.extra = {};
    socket.on('error', () => {});
  }

  header(k, v) {
    this.extra[k] = v;
  }

  headLines(status, h) {
    const lines = [`HTTP/1.1 ${status} ${http.STATUS_CODES[status] || ''}`, `Date: ${new Date().toUTCString()}`];
    for (const [k, v] of Object.entries(h)) lines.push(`${k}: ${v}`);
    return lines.join('\r\n') + '\r\n\r\n';
  }

  send(status, type, body) {
    const h = { ...this.extra, Connection: 'close' };
    if (type) h['Content-Type'] = type;
    if (status !== 204) h['Content-Length'] = Buffer.byteLength(body);
    this.socket.end(this.headLines(status, h) + body);
  }

  stream(type) {
    let started = false;
    return (chunk) => {
      if (this.socket.destroyed) return false;
      let out = '';
      if (!started) {
        out = this.headLines(200, { ...this.extra, 'Content-Type': type, 'Transfer-Encoding': 'chunked' });
        started = true;
      }
      const b = Buffer.from(chunk);
      this.socket.write(out + b.length.toString(16) + '\r\n');
      return this.socket.write(Buffer.concat([b, Buffer.from('\r\n')]));
    };
  }

  onClose(fn) {
    this.socket.once('close', fn);
  }

  onFinish(fn) {
    this.socket.once('finish', fn);
  }
}

function json(res, status, obj, opts) {
  res.send(status, 'application/json', goJson(obj, opts));
}

function noContent(res) {
  res.send(204, null, '');
}

function notFoundText(res) {
  res.header('X-Content-Type-Options', 'nosniff');
  res.send(404, 'text/plain; charset=utf-8', '404 page not found\n');
}

function readBody(req, limit = 64 * 1024 * 1024) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let n = 0;
    req.on('data', (c) => {
      n += c.length;
      if (n > limit) reject(new Error('body too large'));
      else chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

// Go's strconv.ParseInt(s, 10, bits).
function parseGoInt(s, bits) {
  if (typeof s !== 'string' || !/^[+-]?\d+$/.test(s)) return null;
  const v = Number(s);
  const max = 2 ** (bits - 1);
  return v >= -max && v <= max - 1 ? v : null;
}

function validPrefix(p) {
  if (typeof p !== 'string') return false;
  const [addr, bits, extra] = p.split('/');
  const max = net.isIPv4(addr) ? 32 : net.isIPv6(addr) ? 128 : -1;
  return extra === undefined && max >= 0 && /^\d+$/.test(bits || '') && Number(bits) <= max;
}

function validExpected(s) {
  if (!s) return true;
  return s.split('/').every((part) => /^\d+(-\d+)?$/.test(part.trim()));
}

function safeEqual(a, b) {
  const x = Buffer.from(a);
  const y = Buffer.from(b);
  return x.length === y.length && crypto.timingSafeEqual(x, y);
}

function decodeSegment(s) {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

// The request-target as a URL, or null when it is not one (`//`, `//[`, `http://`): such
// requests get 400, as from Go's server.
function parseTarget(target) {
  try {
    return new URL(target, 'http://controller');
  } catch {
    return null;
  }
}

function badRequest(res) {
  res.header('Connection', 'close');
  res.send(400, 'text/plain; charset=utf-8', '400 Bad Request');
}

class Controller {
  constructor(engine) {
    this.engine = engine;
    this.server = null;
    this.address = '';
    this.streams = new Set();
    this.routes = this.buildRoutes();
  }

  // Binds the controller; a failure is logged and the engine goes on without one.
  async start(address) {
    this.address = address;
    if (!address) return false;
    const hp = splitHostPort(address);
    if (!hp || !/^\d+$/.test(hp.port)) {
      log.error(`External controller listen error: listen tcp: address ${address}: missing port in address`);
      return false;
    }
    const server = http.createServer((req, res) => this.serve(req, new NodeRes(res), null));
    server.on('upgrade', (req, socket) => this.serve(req, new RawRes(socket), socket));
    server.on('clientError', (_e, socket) => socket.destroy());
    server.requestTimeout = 0;
    const host = hp.host || '0.0.0.0';
    const ok = await new Promise((resolve) => {
      server.once('error', (e) => {
        const reason = e.code === 'EADDRINUSE' ? 'bind: address already in use' : e.message;
        log.error(`External controller listen error: listen tcp ${joinHostPort(host, hp.port)}: ${reason}`);
        resolve(false);
      });
      server.listen({ host, port: Number(hp.port) }, () => resolve(true));
    });
    if (!ok) return false;
    this.server = server;
    log.info(`RESTful API listening at: ${joinHostPort(host, server.address().port)}`);
    return true;
  }

  async stop() {
    const s = this.server;
    this.server = null;
    for (const close of this.streams) close();
    if (s) {
      s.closeAllConnections();
      await new Promise((r) => s.close(() => r()));
    }
  }

  buildRoutes() {
    const r = [];
    const add = (pattern, handlers) => r.push({ seg: pattern.split('/').filter(Boolean), handlers });
    add('/', { GET: (c) => json(c.res, 200, { hello: 'mihomo' }) });
    add('/version', { GET: (c) => this.version(c) });
    add('/traffic', { GET: (c) => this.traffic(c) });
    add('/memory', { GET: (c) => this.memory(c) });
    add('/logs', { GET: (c) => this.logs(c) });
    add('/configs', { GET: (c) => this.getConfigs(c), PATCH: (c) => this.patchConfigs(c), PUT: (c) => this.putConfigs(c) });
    add('/configs/geo', { POST: (c) => json(c.res, 500, { message: 'stand-in engine does not update geo data on request' }) });
    add('/proxies', { GET: (c) => json(c.res, 200, { proxies: this.reg.all() }) });
    add('/proxies/:name', { GET: (c) => this.withProxy(c, (e) => json(c.res, 200, this.reg.toJSON(e))), PUT: (c) => this.select(c), DELETE: (c) => this.unfix(c) });
    add('/proxies/:name/delay', { GET: (c) => this.withProxy(c, (e) => this.delay(c, e)) });
    add('/group', { GET: (c) => json(c.res, 200, { proxies: this.reg.groupList().map((g) => this.reg.toJSON(g)) }) });
    add('/group/:name', { GET: (c) => this.withGroup(c, (g) => json(c.res, 200, this.reg.toJSON(g))) });
    add('/group/:name/delay', { GET: (c) => this.withGroup(c, (g) => this.groupDelay(c, g)) });
    add('/rules', { GET: (c) => json(c.res, 200, { rules: this.reg.rulesJSON() }) });
    add('/connections', { GET: (c) => this.connections(c), DELETE: (c) => { this.engine.inbound.closeConnections(); noContent(c.res); } });
    add('/connections/:id', { DELETE: (c) => { this.engine.inbound.closeConnection(c.params.id); noContent(c.res); } });
    add('/providers/proxies', { GET: (c) => json(c.res, 200, { providers: this.reg.proxyProviders() }) });
    add('/providers/proxies/:provider', { GET: (c) => this.getProvider(c), PUT: (c) => this.updateProvider(c) });
    add('/providers/proxies/:provider/healthcheck', { GET: (c) => this.providerHealth(c) });
    add('/providers/proxies/:provider/:name', { GET: (c) => this.withProviderProxy(c, (e) => json(c.res, 200, this.reg.toJSON(e))) });
    add('/providers/proxies/:provider/:name/healthcheck', { GET: (c) => this.withProviderProxy(c, (e) => this.delay(c, e)) });
    add('/providers/rules', { GET: (c) => json(c.res, 200, { providers: this.reg.ruleProvidersJSON() }) });
    add('/providers/rules/:provider', { PUT: (c) => this.updateRuleProvider(c) });
    return r;
  }

  get reg() {
    return this.engine.registry;
  }

  // A request must never take the process down: an unexpected failure ends only its connection.
  serve(req, res, upgradeSocket) {
    this.onRequest(req, res, upgradeSocket).catch((e) => {
      log.error(`[API] ${req.method} ${req.url}: ${e.stack || e.message}`);
      (upgradeSocket || req.socket).destroy();
    });
  }

  async onRequest(req, res, upgradeSocket) {
    const slow = Number(process.env.STANDIN_ENGINE_SLOW_MS || 0);
    if (slow > 0) await sleep(slow);
    await this.engine.ready;

    const url = parseTarget(req.url);
    if (!url) return badRequest(res);
    const rawSegs = url.pathname.split('/').slice(1);
    if (rawSegs.length > 1 && rawSegs[rawSegs.length - 1] === '') rawSegs.pop();
    const segs = rawSegs.map(decodeSegment);
    const c = { req, res, url, query: url.searchParams, params: {}, upgradeSocket };

    if (this.cors(c)) return;
    if (!PROTECTED.has(segs[0]) || (segs[0] === 'providers' && !['proxies', 'rules'].includes(segs[1]))) {
      return notFoundText(res);
    }
    if (!this.authorized(req, url)) return json(res, 401, { message: 'Unauthorized' });

    let methodMismatch = false;
    for (const route of this.routes) {
      const params = this.matchRoute(route.seg, segs);
      if (!params) continue;
      const h = route.handlers[req.method];
      if (!h) {
        methodMismatch = true;
        continue;
      }
      c.params = params;
      try {
        await h(c);
      } catch (e) {
        log.error(`[API] ${req.method} ${url.pathname}: ${e.stack || e.message}`);
        try {
          json(res, 500, { message: e.message });
        } catch {
          // Response already under way.
        }
      }
      return;
    }
    if (methodMismatch) return res.send(405, null, '');
    return notFoundText(res);
  }

  matchRoute(pattern, segs) {
    const norm = segs.length === 1 && segs[0] === '' ? [] : segs;
    if (pattern.length !== norm.length) return null;
    const params = {};
    for (let i = 0; i < pattern.length; i++) {
      if (pattern[i].startsWith(':')) params[pattern[i].slice(1)] = norm[i];
      else if (pattern[i] !== norm[i]) return null;
    }
    return params;
  }

  authorized(req, url) {
    const secret = this.engine.controllerCfg.secret;
    if (!secret) return true;
    const token = url.searchParams.get('token');
    if (req.headers.upgrade === 'websocket' && token) return safeEqual(token, secret);
    const h = req.headers.authorization;
    if (typeof h !== 'string') return false;
    const i = h.indexOf(' ');
    if (i < 0) return false;
    return h.slice(0, i) === 'Bearer' && safeEqual(h.slice(i + 1), secret);
  }

  // Returns true when the request was a preflight and has been answered.
  cors(c) {
    const { req, res } = c;
    const cfg = this.engine.controllerCfg;
    const origin = req.headers.origin;
    const anyOrigin = cfg.allowOrigins.includes('*');
    const allowed = !!origin && (anyOrigin || cfg.allowOrigins.includes(origin));
    const reqMethod = req.headers['access-control-request-method'];
    if (req.method === 'OPTIONS' && reqMethod) {
      res.header('Vary', 'Origin, Access-Control-Request-Method, Access-Control-Request-Headers');
      const reqHeaders = String(req.headers['access-control-request-headers'] || '')
        .split(',').map((s) => s.trim().toLowerCase()).filter(Boolean);
      if (allowed && CORS_METHODS.includes(reqMethod.toUpperCase()) && reqHeaders.every((h) => CORS_HEADERS.includes(h))) {
        res.header('Access-Control-Allow-Origin', anyOrigin ? '*' : origin);
        res.header('Access-Control-Allow-Methods', reqMethod.toUpperCase());
        if (reqHeaders.length) res.header('Access-Control-Allow-Headers', reqHeaders.join(', '));
        res.header('Access-Control-Max-Age', '300');
        if (cfg.allowPrivateNetwork && req.headers['access-control-request-private-network'] === 'true') {
          res.header('Access-Control-Allow-Private-Network', 'true');
        }
      }
      noContent(res);
      return true;
    }
    if (origin) {
      res.header('Vary', 'Origin');
      if (allowed) res.header('Access-Control-Allow-Origin', anyOrigin ? '*' : origin);
    }
    return false;
  }

  version(c) {
    // The "never ready" fault: the request is accepted and left hanging.
    if (process.env.STANDIN_ENGINE_FAIL === 'no-version') return;
    this.engine.onVersionRequest(this.engine.versionAnswers);
    json(c.res, 200, { meta: true, version: this.engine.version });
    c.res.onFinish(() => this.engine.versionAnswered());
  }

  // ---- streams ----

  // Opens a WebSocket or a chunked stream; returns a sender of one JSON line, or null when
  // the request was refused.
  openStream(c) {
    const { req, res, upgradeSocket } = c;
    let send;
    let closeFn;
    if (req.headers.upgrade === 'websocket') {
      const bad = upgradeSocket ? ws.checkHandshake(req) : [400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"];
      if (bad) {
        res.send(bad[0], 'text/plain; charset=utf-8', bad[1] + '\n');
        return null;
      }
      const conn = ws.accept(req, upgradeSocket);
      send = (line) => conn.send(line);
      conn.onClose(() => this.streams.delete(closeFn));
      closeFn = () => conn.close();
    } else {
      const write = res.stream('application/json');
      send = (line) => write(line);
      res.onClose(() => this.streams.delete(closeFn));
      closeFn = () => (c.upgradeSocket || req.socket).destroy();
    }
    this.streams.add(closeFn);
    const stream = { send, closed: false, cleanup: [] };
    const done = () => {
      stream.closed = true;
      for (const fn of stream.cleanup) fn();
    };
    if (upgradeSocket) upgradeSocket.once('close', done);
    else req.socket.once('close', done);
    return stream;
  }

  every(stream, ms, fn) {
    const t = setInterval(() => {
      if (stream.closed) return clearInterval(t);
      fn();
    }, ms);
    stream.cleanup.push(() => clearInterval(t));
  }

  traffic(c) {
    const s = this.openStream(c);
    if (!s) return;
    let last = this.engine.inbound.totals();
    this.every(s, 1000, () => {
      const t = this.engine.inbound.totals();
      s.send(goJson({ up: t.up - last.up, down: t.down - last.down, upTotal: t.up, downTotal: t.down }, { sorted: false }));
      last = t;
    });
  }

  memory(c) {
    const s = this.openStream(c);
    if (!s) return;
    let first = true;
    this.every(s, 1000, () => {
      s.send(goJson({ inuse: first ? 0 : process.memoryUsage().rss, oslimit: 0 }, { sorted: false }));
      first = false;
    });
  }

  logs(c) {
    const level = c.query.get('level') || 'info';
    if (!['debug', 'info', 'warning', 'error', 'silent'].includes(level)) return json(c.res, 400, MSG_BODY);
    const structured = c.query.get('format') === 'structured';
    const s = this.openStream(c);
    if (!s || level === 'silent') return;
    const unsubscribe = log.subscribe(level, (ev) => {
      if (s.closed) return;
      const frame = structured
        ? { time: clock(ev.at), level: ev.level === 'warning' ? 'warn' : ev.level, message: ev.msg, fields: [] }
        : { type: ev.level, payload: ev.msg };
      s.send(goJson(frame, { sorted: false }));
    });
    s.cleanup.push(unsubscribe);
  }

  connections(c) {
    if (c.req.headers.upgrade !== 'websocket') return json(c.res, 200, this.engine.inbound.snapshot(), { sorted: false });
    const interval = Number(c.query.get('interval')) || 1000;
    const s = this.openStream(c);
    if (!s) return;
    const push = () => s.send(goJson(this.engine.inbound.snapshot(), { sorted: false }));
    push();
    this.every(s, interval, push);
  }

  // ---- configs ----

  getConfigs(c) {
    const g = this.engine.general;
    const p = this.engine.inbound.ports();
    json(c.res, 200, {
      port: p.http, 'socks-port': p.socks, 'redir-port': 0, 'tproxy-port': 0, 'mixed-port': p.mixed,
      tun: { enable: false, device: '', stack: 'gVisor', 'dns-hijack': null, 'auto-route': false, 'auto-detect-interface': false, ...g.tun },
      'tuic-server': { enable: false, listen: '', certificate: '', 'private-key': '' },
      'ss-config': '', 'vmess-config': '', authentication: g.authentication,
      'skip-auth-prefixes': g.skipAuthPrefixes, 'lan-allowed-ips': g.lanAllowedIps, 'lan-disallowed-ips': g.lanDisallowedIps,
      'allow-lan': g.allowLan, 'bind-address': g.bindAddress, 'inbound-tfo': false, 'inbound-mptcp': false,
      mode: g.mode, 'unified-delay': g.unifiedDelay, 'log-level': g.logLevel, ipv6: g.ipv6,
      'interface-name': g.interfaceName, 'routing-mark': g.routingMark,
      'geox-url': { 'geo-ip': g.geoxUrl['geo-ip'], mmdb: g.geoxUrl.mmdb, asn: g.geoxUrl.asn, 'geo-site': g.geoxUrl['geo-site'] },
      'geo-auto-update': g.geoAutoUpdate, 'geo-update-interval': g.geoUpdateInterval, 'geodata-mode': g.geodataMode,
      'geodata-loader': g.geodataLoader, 'geosite-matcher': g.geositeMatcher, 'tcp-concurrent': g.tcpConcurrent,
      'find-process-mode': g.findProcessMode, sniffing: g.sniffing, 'global-ua': g.globalUa || `clash.meta/${this.engine.version}`,
      'etag-support': g.etagSupport, 'keep-alive-idle': g.keepAliveIdle, 'keep-alive-interval': g.keepAliveInterval,
      'disable-keep-alive': g.disableKeepAlive,
    }, { sorted: false });
  }

  async jsonBody(c) {
    try {
      return JSON.parse(await readBody(c.req));
    } catch {
      return undefined;
    }
  }

  async patchConfigs(c) {
    const body = await this.jsonBody(c);
    if (!body || typeof body !== 'object' || Array.isArray(body)) return json(c.res, 400, MSG_BODY);
    const ints = { port: 'http', 'socks-port': 'socks', 'mixed-port': 'mixed', 'redir-port': null, 'tproxy-port': null };
    const bools = { 'allow-lan': 'allowLan', ipv6: 'ipv6', sniffing: 'sniffing', 'tcp-concurrent': 'tcpConcurrent' };
    const strs = { 'bind-address': 'bindAddress', 'interface-name': 'interfaceName', 'find-process-mode': 'findProcessMode' };
    for (const k of Object.keys(ints)) if (k in body && body[k] !== null && !Number.isInteger(body[k])) return json(c.res, 400, MSG_BODY);
    for (const k of Object.keys(bools)) if (k in body && body[k] !== null && typeof body[k] !== 'boolean') return json(c.res, 400, MSG_BODY);
    for (const k of [...Object.keys(strs), 'mode', 'log-level']) if (k in body && body[k] !== null && typeof body[k] !== 'string') return json(c.res, 400, MSG_BODY);
    if (typeof body.mode === 'string' && !MODES.includes(body.mode.toLowerCase())) return json(c.res, 400, MSG_BODY);
    if (typeof body['log-level'] === 'string' && !LOG_LEVELS.includes(body['log-level'].toLowerCase())) return json(c.res, 400, MSG_BODY);
    const skip = body['skip-auth-prefixes'];
    if (skip !== undefined && skip !== null && !(Array.isArray(skip) && skip.every(validPrefix))) return json(c.res, 400, MSG_BODY);

    const g = this.engine.general;
    const want = { ...this.engine.want };
    for (const [k, w] of Object.entries(ints)) if (w && Number.isInteger(body[k])) want[w] = body[k];
    for (const [k, f] of Object.entries(bools)) if (typeof body[k] === 'boolean') g[f] = body[k];
    for (const [k, f] of Object.entries(strs)) if (typeof body[k] === 'string') g[f] = body[k];
    if (typeof body.mode === 'string') g.mode = body.mode.toLowerCase();
    if (typeof body['log-level'] === 'string') {
      g.logLevel = body['log-level'].toLowerCase();
      log.setLevel(g.logLevel);
    }
    if (Array.isArray(skip)) g.skipAuthPrefixes = skip;
    want.allowLan = g.allowLan;
    want.bindAddress = g.bindAddress;
    this.engine.want = want;
    await this.engine.inbound.apply(want);
    noContent(c.res);
  }

  async putConfigs(c) {
    const body = await this.jsonBody(c);
    if (!body || typeof body !== 'object' || Array.isArray(body)) return json(c.res, 400, MSG_BODY);
    if ((body.path !== undefined && body.path !== null && typeof body.path !== 'string')
      || (body.payload !== undefined && body.payload !== null && typeof body.payload !== 'string')) {
      return json(c.res, 400, MSG_BODY);
    }
    const force = c.query.get('force') === 'true';
    const home = this.engine.home;
    let text;
    let source;
    if (body.payload) {
      text = body.payload;
      source = 'payload';
    } else {
      source = body.path || this.engine.configFile;
      if (body.path) {
        if (!path.isAbsolute(body.path)) return json(c.res, 400, { message: 'path is not a absolute path' });
        const bad = checkSafePath(body.path, home);
        if (bad) return json(c.res, 400, { message: bad });
      }
      if (source === '-' || !source) {
        text = this.engine.configText;
      } else {
        try {
          text = fs.readFileSync(source, 'utf8');
        } catch (e) {
          const why = { ENOENT: 'no such file or directory', EACCES: 'permission denied', EISDIR: 'is a directory' }[e.code] || e.message;
          return json(c.res, 400, { message: `${e.code === 'ENOENT' ? 'stat' : 'open'} ${source}: ${why}` });
        }
      }
    }
    let cfg;
    try {
      cfg = await this.engine.parse(text, source);
    } catch (e) {
      if (!(e instanceof ProfileError)) throw e;
      log.error(`Parse config error: ${e.message}`);
      return json(c.res, 400, { message: e.message });
    }
    await this.engine.applyProfile(cfg, { force });
    noContent(c.res);
  }

  // ---- proxies and groups ----

  withProxy(c, fn) {
    const e = this.reg.get(c.params.name);
    if (!e) return json(c.res, 404, MSG_NOT_FOUND);
    return fn(e);
  }

  withGroup(c, fn) {
    const e = this.reg.get(c.params.name);
    if (!e || e.kind !== 'group') return json(c.res, 404, MSG_NOT_FOUND);
    return fn(e);
  }

  async select(c) {
    if (!this.reg.get(c.params.name)) return json(c.res, 404, MSG_NOT_FOUND);
    const body = await this.jsonBody(c);
    if (body === undefined || Array.isArray(body) || (body !== null && typeof body !== 'object')
      || (body && body.name !== undefined && body.name !== null && typeof body.name !== 'string')) {
      return json(c.res, 400, MSG_BODY);
    }
    const err = this.reg.select(c.params.name, (body && body.name) || '');
    if (err) return json(c.res, 400, { message: err });
    noContent(c.res);
  }

  unfix(c) {
    if (!this.reg.get(c.params.name)) return json(c.res, 404, MSG_NOT_FOUND);
    if (!this.reg.unfix(c.params.name)) return json(c.res, 400, MSG_BODY);
    noContent(c.res);
  }

  async delay(c, entry) {
    const url = c.query.get('url') || '';
    const timeout = parseGoInt(c.query.get('timeout'), 16);
    if (timeout === null || !validExpected(c.query.get('expected'))) return json(c.res, 400, MSG_BODY);
    const reg = this.reg;
    const r = await reg.urlTest(entry, url, timeout);
    if (r.error === 'timeout') return json(c.res, 504, MSG_TIMEOUT);
    if (r.error) return json(c.res, 503, MSG_DELAY_FAILED);
    json(c.res, 200, { delay: r.delay });
  }

  async groupDelay(c, group) {
    const url = c.query.get('url') || '';
    const timeout = parseGoInt(c.query.get('timeout'), 32);
    if (timeout === null || !validExpected(c.query.get('expected'))) return json(c.res, 400, MSG_BODY);
    const reg = this.reg;
    reg.unfix(group.name);
    const names = reg.members(group);
    const results = await Promise.all(names.map((n) => reg.urlTest(reg.get(n), url, timeout)));
    const ok = {};
    names.forEach((n, i) => {
      if (results[i].delay) ok[n] = results[i].delay;
    });
    if (!Object.keys(ok).length) return json(c.res, 504, { message: 'get delay: all proxies timeout' });
    json(c.res, 200, ok);
  }

  // ---- providers ----

  getProvider(c) {
    const p = this.reg.proxyProviders()[c.params.provider];
    if (!p) return json(c.res, 404, MSG_NOT_FOUND);
    json(c.res, 200, p);
  }

  async updateProvider(c) {
    const name = c.params.provider;
    if (!this.reg.proxyProviders()[name]) return json(c.res, 404, MSG_NOT_FOUND);
    if (this.reg.providers.has(name)) {
      try {
        if (this.reg.providers.get(name).vehicle !== 'inline') await sleep(this.engine.providerDelayMs);
        await this.reg.updateProvider(name);
      } catch (e) {
        return json(c.res, 503, { message: e.message });
      }
    }
    noContent(c.res);
  }

  async providerHealth(c) {
    const p = this.reg.proxyProviders()[c.params.provider];
    if (!p) return json(c.res, 404, MSG_NOT_FOUND);
    const nodes = this.reg.providerNodes(c.params.provider);
    await Promise.all(nodes.map((n) => this.reg.urlTest(n, p.testUrl || DEFAULT_TEST_URL, 5000)));
    noContent(c.res);
  }

  withProviderProxy(c, fn) {
    const nodes = this.reg.providerNodes(c.params.provider);
    const e = nodes && nodes.find((n) => n.name === c.params.name);
    if (!e) return json(c.res, 404, MSG_NOT_FOUND);
    return fn(e);
  }

  async updateRuleProvider(c) {
    const name = c.params.provider;
    if (!this.reg.ruleProviders.has(name)) return json(c.res, 404, MSG_NOT_FOUND);
    try {
      if (this.reg.ruleProviders.get(name).vehicle !== 'inline') await sleep(this.engine.providerDelayMs);
      await this.reg.updateRuleProvider(name);
    } catch (e) {
      return json(c.res, 503, { message: e.message });
    }
    noContent(c.res);
  }
}

module.exports = { Controller };
