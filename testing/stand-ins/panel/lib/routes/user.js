'use strict';
// Account, sessions/devices and servers of the signed-in user.

const crypto = require('node:crypto');
const { ok, fail, Reply, validate } = require('../http');
const { userInfo, planRaw, serverView, sessionView, deviceView } = require('../views');
const { subscribeUrl } = require('../subscription');

const AUTH = { auth: true };

function getSubscribe(ctx) {
  const { state, user } = ctx;
  const plan = state.plan(user.plan_id);
  const data = {
    plan_id: user.plan_id, token: user.token, expired_at: user.expired_at, u: user.u, d: user.d,
    transfer_enable: user.transfer_enable, email: user.email, uuid: user.uuid,
    device_limit: user.device_limit, speed_limit: user.speed_limit,
    next_reset_at: null, reset_day: null, subscribe_url: subscribeUrl(ctx, user),
  };
  if (plan) data.plan = planRaw(plan);
  return ok(data);
}

function changePassword(ctx) {
  const { state, user, session } = ctx;
  const input = validate(ctx.input, { old_password: 'required', new_password: 'required|min:8' });
  if (input.email_code != null && !state.takeEmailCode(user.email, input.email_code)) return fail(400, '邮箱验证码有误');
  if (input.old_password !== user.password) return fail(400, '旧密码有误');
  user.password = input.new_password;
  state.sessions = state.sessions.filter((s) => s.user_id !== user.id || s.id === session.id);
  return ok(true);
}

function getStat(ctx) {
  const { state, user } = ctx;
  return ok([
    state.orders.filter((o) => o.user_id === user.id && o.status === 0).length,
    state.tickets.filter((t) => t.user_id === user.id && t.status === 0).length,
    state.users.filter((u) => u.invite_user_id === user.id).length,
  ]);
}

function commConfig(ctx) {
  const c = ctx.state.config;
  return ok({
    is_telegram: c.is_telegram, telegram_discuss_link: c.telegram_discuss_link, stripe_pk: null,
    withdraw_methods: c.withdraw_methods, withdraw_close: c.withdraw_close, currency: c.currency,
    currency_symbol: c.currency_symbol, commission_distribution_enable: 0,
    commission_distribution_l1: null, commission_distribution_l2: null, commission_distribution_l3: null,
  });
}

const mySessions = (ctx) => ctx.state.sessions.filter((s) => s.user_id === ctx.user.id);

// Matches a session by its id or by the device id a client sent.
function removeSessions(ctx, keys) {
  const { state, user } = ctx;
  const wanted = keys.filter((k) => k != null).map((k) => String(k).trim().toLowerCase());
  const hit = (s) => s.user_id === user.id && (wanted.includes(String(s.id))
    || (s.device_id && wanted.includes(s.device_id.trim().toLowerCase())));
  const before = state.sessions.length;
  state.sessions = state.sessions.filter((s) => !hit(s));
  return before - state.sessions.length;
}

function removeActiveSession(ctx) {
  const { session_id: sid, id, device_id: did } = ctx.input;
  // Stock reads only session_id.
  removeSessions(ctx, ctx.state.stock ? [sid] : [sid, id, did]);
  return ok(true);
}

function removeDevice(ctx) {
  const { session_id: sid, id, device_id: did } = ctx.input;
  if (sid == null && id == null && did == null) return fail(422, '缺少设备 ID');
  return removeSessions(ctx, [sid, id, did]) ? ok(true) : fail(400, '设备不存在');
}

function serverFetch(ctx) {
  const body = JSON.stringify({ data: ctx.state.usableServers(ctx.user).map((s) => serverView(s)) });
  const etag = `"${crypto.createHash('sha1').update(body).digest('hex')}"`;
  if (ctx.headers['if-none-match'] === etag) return new Reply(304, '', { etag });
  return new Reply(200, body, { 'content-type': 'application/json', etag });
}

function serverList(ctx) {
  const all = [...ctx.state.servers].sort((a, b) => a.sort - b.sort);
  return ok(all.map((s) => serverView(s, { catalogue: true })));
}

module.exports = (router) => {
  router.get('/api/v1/user/info', (ctx) => ok(userInfo(ctx.state, ctx.user, ctx.base)), AUTH);
  router.get('/api/v1/user/checkLogin', (ctx) => ok({ is_login: true, ...(ctx.user.is_admin ? { is_admin: true } : {}) }), AUTH);
  router.get('/api/v1/user/getStat', getStat, AUTH);
  router.get('/api/v1/user/getSubscribe', getSubscribe, AUTH);
  router.post('/api/v1/user/changePassword', changePassword, AUTH);
  router.get('/api/v1/user/comm/config', commConfig, AUTH);
  router.get('/api/v1/user/getActiveSession',
    (ctx) => ok(mySessions(ctx).map((s) => sessionView(s, ctx.session.id, ctx.state.stock))), AUTH);
  router.post('/api/v1/user/removeActiveSession', removeActiveSession, AUTH);
  router.get('/api/v1/user/device/fetch', (ctx) => ok(mySessions(ctx)
    .sort((a, b) => b.last_used_at - a.last_used_at).map((s) => deviceView(s, ctx.session.id))), AUTH);
  router.post('/api/v1/user/device/remove', removeDevice, AUTH);
  router.get('/api/v1/user/server/fetch', serverFetch, AUTH);
  router.get('/api/v1/user/server/list', serverList, AUTH);
};
