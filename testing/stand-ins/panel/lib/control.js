'use strict';
// Test-control endpoint under /_control: reset and seed state, read what the panel
// "sent" or received, and switch faults. Never subject to faults or auth.

const { Router, json, validate, own, HttpError } = require('./http');
const { now, newUser, GB, DAY } = require('./state');
const { completeOrder } = require('./routes/orders');
const { addMessage } = require('./routes/support');

const PREFIX = '/_control';
const okData = (data) => json(200, { data });
const bad = (message) => json(400, { message });

// --- faults -------------------------------------------------------------------

function faultMatches(f, method, pathname) {
  if (f.method && f.method.toUpperCase() !== method) return false;
  const r = f.route;
  if (r === '*') return true;
  if (r.endsWith('*')) return pathname.startsWith(r.slice(0, -1)) || pathname.startsWith(`/api/v1${r.slice(0, -1)}`);
  return pathname === r || pathname === `/api/v1${r}`;
}

// Returns the first fault for this request and uses up one of its `times`.
function takeFault(state, method, pathname) {
  const f = state.faults.find((x) => faultMatches(x, method, pathname));
  if (!f) return null;
  f.hits += 1;
  if (f.times != null && f.hits >= f.times) state.faults.splice(state.faults.indexOf(f), 1);
  return f;
}

function addFault(ctx) {
  const b = ctx.input;
  if (typeof b.route !== 'string' || !b.route) return bad('route is required ("/user/info", "/api/v1/user/*" or "*")');
  const kinds = ['delay_ms', 'status', 'timeout', 'drop', 'expire_token'].filter((k) => b[k] != null && b[k] !== false);
  if (!kinds.length) return bad('give at least one of delay_ms, status, timeout, drop, expire_token');
  const fault = {
    route: b.route, method: b.method || null, delay_ms: Number(b.delay_ms) || 0, status: b.status != null ? Number(b.status) : null,
    timeout: !!b.timeout, drop: !!b.drop, expire_token: !!b.expire_token, times: b.times != null ? Number(b.times) : null, hits: 0,
  };
  ctx.state.faults.push(fault);
  return okData(fault);
}

// --- seeding ------------------------------------------------------------------

function upsertUser(state, u) {
  validate({ email: u.email ?? null }, { email: 'required|email' });
  let user = state.userByEmail(u.email);
  if (!user) {
    user = newUser({ id: state.nextId('user'), email: u.email, created_at: now() }, now());
    state.users.push(user);
  }
  const { expires_in_days: days, transfer_enable_gb: gb, email_verify_skip_allowed: skip, ...fields } = u;
  delete fields.email;
  Object.assign(user, fields);
  if (fields.plan_id !== undefined && fields.transfer_enable === undefined && gb === undefined) {
    const plan = state.plan(fields.plan_id);
    user.transfer_enable = plan ? plan.transfer_enable * GB : 0;
  }
  if (gb !== undefined) user.transfer_enable = Math.round(gb * GB);
  if (days !== undefined) user.expired_at = days === null ? null : now() + Math.round(days * DAY);
  if (skip && !state.skipVerifyAllowed(user.email)) state.config.email_verify_skip.push(user.email);
  return user;
}

const userSummary = (u) => ({ id: u.id, email: u.email, password: u.password, plan_id: u.plan_id, expired_at: u.expired_at,
  transfer_enable: u.transfer_enable, u: u.u, d: u.d, banned: u.banned, subscribe_token: u.token, uuid: u.uuid });

function patchById(list, patches, what) {
  for (const p of patches || []) {
    const item = list.find((x) => x.id === p.id);
    if (!item) throw new HttpError(bad(`unknown ${what} id ${p.id}`));
    Object.assign(item, p);
  }
}

function applySeed(state, body) {
  if (body.config) Object.assign(state.config, body.config);
  const users = (body.users || []).map((u) => upsertUser(state, u));
  patchById(state.plans, body.plans, 'plan');
  patchById(state.servers, (body.servers || []).map(({ reachable, ...rest }) => rest), 'server');
  for (const [platform, patch] of Object.entries(body.updates || {})) {
    if (!own(state.updates, platform)) throw new HttpError(bad(`unknown platform ${platform}`));
    Object.assign(state.updates[platform], patch);
  }
  for (const n of body.notices || []) {
    const t = now();
    state.notices.push({ id: state.notices.reduce((m, x) => Math.max(m, x.id), 0) + 1, show: true, img_url: null, tags: null,
      sort: 0, created_at: t, updated_at: t, ...n });
  }
  return users.map(userSummary);
}

// --- routes -------------------------------------------------------------------

function build(getRuntime) {
  const r = new Router();
  const p = (path) => PREFIX + path;

  r.get(p(''), (ctx) => okData({
    demo: { email: 'demo@norvelvpn.test', password: 'Demo123456' },
    endpoints: r.routes.map((x) => `${x.method} ${x.pattern}`),
  }));
  r.post(p('/reset'), (ctx) => {
    ctx.state.reset();
    return okData({ users: applySeed(ctx.state, ctx.input) });
  });
  r.post(p('/seed'), (ctx) => okData({ users: applySeed(ctx.state, ctx.input) }));
  r.post(p('/config'), (ctx) => { Object.assign(ctx.state.config, ctx.input); return okData(ctx.state.config); });
  r.get(p('/state'), (ctx) => {
    const { runtime, ...rest } = ctx.state;
    return okData(rest);
  });
  r.get(p('/users'), (ctx) => okData(ctx.state.users.map(userSummary)));
  r.get(p('/email-codes'), (ctx) => {
    const { email } = ctx.input;
    if (email) {
      const entry = ctx.state.emailCodes[String(email).toLowerCase()];
      return entry ? okData(entry) : json(404, { message: `no code for ${email}` });
    }
    return okData(Object.values(ctx.state.emailCodes));
  });
  r.get(p('/orders'), (ctx) => {
    const user = ctx.input.email && ctx.state.userByEmail(ctx.input.email);
    return okData(ctx.state.orders.filter((o) => !ctx.input.email || (user && o.user_id === user.id)));
  });
  r.post(p('/orders/status'), (ctx) => {
    const order = ctx.state.orders.find((o) => o.trade_no === ctx.input.trade_no);
    const status = Number(ctx.input.status);
    if (!order || !(status >= 0 && status <= 4)) return bad('need an existing trade_no and a status 0-4');
    if (status === 3) completeOrder(ctx.state, order);
    else Object.assign(order, { status, updated_at: now() });
    return okData(order);
  });
  r.get(p('/reports'), (ctx) => okData(ctx.state.reports));
  r.get(p('/sessions'), (ctx) => {
    const user = ctx.input.email && ctx.state.userByEmail(ctx.input.email);
    return okData(ctx.state.sessions.filter((s) => !ctx.input.email || (user && s.user_id === user.id)));
  });
  r.post(p('/expire-token'), (ctx) => {
    const { email, token } = ctx.input;
    const user = email && ctx.state.userByEmail(email);
    const bare = token && String(token).replace(/^bearer\s+/i, '');
    const hits = ctx.state.sessions.filter((s) => (user && s.user_id === user.id) || (bare && s.token === bare));
    if (!hits.length) return bad('no session matches; give email or token (auth_data is fine)');
    for (const s of hits) s.expires_at = now() - 1;
    return okData({ expired: hits.length });
  });
  r.get(p('/faults'), (ctx) => okData(ctx.state.faults));
  r.post(p('/faults'), addFault);
  r.add('DELETE', p('/faults'), (ctx) => { ctx.state.faults = []; return okData([]); });
  r.post(p('/mirror'), (ctx) => {
    const { source, mode, ...opts } = ctx.input;
    const modes = ['ok', 'slow', 'fail', 'missing', 'corrupt', 'drop', 'hang'];
    if (!own(ctx.state.mirrors, source) || !modes.includes(mode)) return bad(`source primary|mirror, mode ${modes.join('|')}`);
    ctx.state.mirrors[source] = { mode, ...opts };
    return okData(ctx.state.mirrors);
  });
  r.post(p('/tickets/reply'), (ctx) => {
    const t = ctx.state.tickets.find((x) => String(x.id) === String(ctx.input.id));
    if (!t || !ctx.input.message) return bad('need an existing ticket id and a message');
    addMessage(ctx.state, t, false, ctx.input.message);
    return okData({ id: t.id, reply_status: t.reply_status });
  });
  r.get(p('/nodes'), (ctx) => {
    const { ports } = getRuntime();
    return okData(ctx.state.servers.map((s) => ({ id: s.id, name: s.name, type: s.type, port: ports[s.id], reachable: s.reachable, group_ids: s.group_ids })));
  });
  return r;
}

module.exports = { PREFIX, build, takeFault };
