'use strict';
// Wires the routes, auth, faults and the control endpoint into one HTTP server.

const http = require('node:http');
const { Router, Reply, HttpError, json, fail, badRequest, readBody, parseBody, normaliseInput, send, sleep } = require('./http');
const { PanelState, now } = require('./state');
const { startNodeListeners } = require('./subscription');
const control = require('./control');

const CORS = {
  'access-control-allow-origin': '*',
  'access-control-allow-methods': 'GET, POST, OPTIONS',
  'access-control-allow-headers': 'Authorization, Content-Type, Accept, Content-Language, X-Device-Id, X-Device-Name, X-Device-Platform, X-Device-OS-Version, X-App-Version',
  'access-control-expose-headers': 'ETag, subscription-userinfo, profile-update-interval, content-disposition',
};

// `//`, `//[` or `http://` are not targets the panel can route.
function requestUrl(target) {
  try {
    return new URL(target, 'http://panel.invalid');
  } catch {
    return null;
  }
}

function buildRouter() {
  const router = new Router();
  for (const mod of ['passport', 'user', 'orders', 'support', 'client']) require(`./routes/${mod}`)(router);
  return router;
}

const authFailure = (state) => fail(state.stock ? 403 : state.config.auth_fail_status, '未登录或登陆已过期');

// Only "Authorization: Bearer <opaque>" is read; query parameters are not.
function authenticate(ctx) {
  const { state } = ctx;
  const m = /^Bearer\s+(\S+)$/i.exec(String(ctx.headers.authorization || '').trim());
  const session = m && state.sessionByToken(m[1]);
  const t = now();
  const user = session && session.expires_at > t && state.userById(session.user_id);
  if (!user) throw new HttpError(authFailure(state));
  session.last_used_at = t;
  session.updated_at = t;
  ctx.session = session;
  ctx.user = user;
}

async function createPanel({ port = 0, host = '127.0.0.1', authFailStatus, flavour, log = () => {} } = {}) {
  const state = new PanelState(flavour ? { flavour } : {});
  if (authFailStatus) state.config.auth_fail_status = authFailStatus;
  const nodes = await startNodeListeners(state.servers);
  state.runtime.ports = nodes.ports;

  const router = buildRouter();
  const controlRouter = control.build(() => state.runtime);
  let base = '';

  async function handle(req, res) {
    const url = requestUrl(req.url);
    if (!url) return send(res, badRequest('Malformed request target.'));
    const { pathname } = url;
    const isControl = pathname === control.PREFIX || pathname.startsWith(`${control.PREFIX}/`);
    if (pathname.startsWith('/api/') || isControl) for (const [k, v] of Object.entries(CORS)) res.setHeader(k, v);
    if (req.method === 'OPTIONS') return send(res, new Reply(204, ''));

    const ctx = {
      req, res, state, headers: req.headers, params: {}, input: {},
      base: req.headers.host ? `http://${req.headers.host}` : base,
      hold: () => {},
    };

    if (!isControl) {
      const fault = control.takeFault(state, req.method, pathname);
      if (fault) {
        if (fault.delay_ms) await sleep(fault.delay_ms);
        if (fault.drop) return req.socket.destroy();
        if (fault.timeout) return undefined; // never answered; closed when the client gives up or the panel stops
        if (fault.status) return send(res, json(fault.status, { message: fault.status >= 500 ? 'Server Error' : 'Injected failure' }));
        if (fault.expire_token) return send(res, authFailure(state));
      }
    }

    let match;
    try {
      match = (isControl ? controlRouter : router).match(req.method, pathname);
    } catch (err) {
      if (err instanceof HttpError) return send(res, err.reply);
      throw err;
    }
    const route = pathname.replace(/^\//, '');
    if (!match) return send(res, json(404, { message: `The route ${route} could not be found.` }));
    if (match.allowed) {
      const methods = [...new Set(match.allowed)].join(', ');
      return send(res, json(405, { message: `The ${req.method} method is not supported for route ${route}. Supported methods: ${methods}.` }));
    }

    let reply;
    try {
      const raw = await readBody(req);
      const body = parseBody(raw, req.headers['content-type'] || '');
      ctx.params = match.params;
      ctx.input = isControl ? { ...Object.fromEntries(url.searchParams), ...body } : normaliseInput({ ...Object.fromEntries(url.searchParams), ...body });
      if (match.route.opts.auth) authenticate(ctx);
      reply = await match.route.handler(ctx);
    } catch (err) {
      if (err instanceof HttpError) reply = err.reply;
      else {
        log(`error ${req.method} ${pathname}: ${err.stack || err}`);
        reply = json(500, { message: 'Server Error' });
      }
    }
    if (reply) send(res, reply);
    return undefined;
  }

  const server = http.createServer((req, res) => {
    res.on('finish', () => log(`${req.method} ${req.url} -> ${res.statusCode}`));
    handle(req, res).catch((err) => {
      log(`error ${req.method} ${req.url}: ${err.stack || err}`);
      if (!res.headersSent) send(res, json(500, { message: 'Server Error' }));
    });
  });
  server.keepAliveTimeout = 1000;

  await new Promise((resolve, reject) => server.once('error', reject).listen(port, host, resolve));
  const addr = server.address();
  const shownHost = addr.family === 'IPv6' ? `[${addr.address}]` : addr.address;
  base = `http://${shownHost}:${addr.port}`;

  return {
    url: base,
    port: addr.port,
    state,
    async close() {
      server.closeAllConnections();
      await Promise.all([new Promise((r) => server.close(r)), nodes.close()]);
    },
  };
}

module.exports = { createPanel };
