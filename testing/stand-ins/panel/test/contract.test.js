'use strict';
// The panel's HTTP contract as the client sees it, one request per row.
// Rows run in order against one panel: later rows may rely on earlier ones (order save twice).

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, DEMO } = require('../support/harness');

const SHAPES = {
  success(res) {
    assert.deepEqual(Object.keys(res.json).sort(), ['data', 'error', 'message', 'status']);
    assert.equal(res.json.status, 'success');
    assert.equal(res.json.message, '操作成功');
    assert.equal(res.json.error, null);
  },
  fail(res) {
    assert.equal(res.json.status, 'fail');
    assert.equal(res.json.data, null);
    assert.equal(res.json.error, null);
    assert.ok(typeof res.json.message === 'string' && res.json.message.length > 0);
  },
  validation(res) {
    assert.ok(!('status' in res.json), 'validation bodies carry no status key');
    assert.equal(typeof res.json.message, 'string');
    for (const msgs of Object.values(res.json.errors)) assert.ok(Array.isArray(msgs) && msgs.length > 0);
  },
  // a bare framework body: only a message
  route(res) {
    assert.deepEqual(Object.keys(res.json), ['message']);
  },
};

const demoAuth = (c) => c.demo.auth_data;
const freeAuth = (c) => c.free.auth_data;

const ROWS = [
  // --- sign-in ---
  { name: 'login with the demo account', method: 'POST', path: '/passport/auth/login', body: DEMO, status: 200, shape: 'success',
    check: (res) => {
      const d = res.json.data;
      assert.match(d.auth_data, /^Bearer \S+$/);
      assert.equal(d.token.length, 32);
      assert.equal(typeof d.is_admin, 'boolean');
      assert.match(d.subscribe_url, /\/api\/v1\/client\/subscribe\?token=[0-9a-f]{32}$/);
    } },
  { name: 'login, wrong password', method: 'POST', path: '/passport/auth/login', body: { ...DEMO, password: 'wrong-password' }, status: 400, shape: 'fail' },
  { name: 'login, unknown e-mail', method: 'POST', path: '/passport/auth/login', body: { email: 'nobody@norvelvpn.test', password: 'whatever1' }, status: 400, shape: 'fail' },
  { name: 'login, banned account', method: 'POST', path: '/passport/auth/login', body: { email: 'banned@norvelvpn.test', password: DEMO.password }, status: 400, shape: 'fail' },
  { name: 'login, 7-character password', method: 'POST', path: '/passport/auth/login', body: { ...DEMO, password: '1234567' }, status: 422, shape: 'validation',
    check: (res) => assert.ok(res.json.errors.password && !res.json.errors.email) },
  { name: 'login, malformed e-mail and no password', method: 'POST', path: '/passport/auth/login', form: { email: 'demo@norvelvpn', password: '' }, status: 422, shape: 'validation',
    check: (res) => {
      assert.ok(res.json.errors.email && res.json.errors.password);
      assert.match(res.json.message, /\(and 1 more error\)$/);
    } },
  { name: 'login by e-mail code that was never sent', method: 'POST', path: '/passport/auth/login', body: { email: DEMO.email, email_code: '123456' }, status: 400, shape: 'fail' },
  { name: 'register without the required e-mail code', method: 'POST', path: '/passport/auth/register', body: { email: 'new@norvelvpn.test', password: 'Password1' }, status: 422, shape: 'fail' },

  // --- auth header handling ---
  { name: 'user/info without a header', method: 'GET', path: '/user/info', status: 401, shape: 'fail' },
  { name: 'user/info with the opaque token but no scheme', method: 'GET', path: '/user/info', token: (c) => c.demo.auth_data.slice(7), status: 401, shape: 'fail' },
  { name: 'user/info with ?auth_data=', method: 'GET', path: '/user/info', query: (c) => ({ auth_data: c.demo.auth_data }), status: 401, shape: 'fail' },
  { name: 'user/info with the subscription token as Bearer', method: 'GET', path: '/user/info', token: (c) => `Bearer ${c.demo.token}`, status: 401, shape: 'fail' },
  { name: 'user/info with auth_data verbatim', method: 'GET', path: '/user/info', token: demoAuth, status: 200, shape: 'success',
    check: (res) => {
      const d = res.json.data;
      assert.equal(d.email, DEMO.email);
      assert.equal(d.tier, 'premium');
      assert.equal(d.plan_name, '高级套餐');
      assert.ok(d.u > 0 && d.d > 0 && d.transfer_enable > d.u + d.d, 'traffic in bytes');
      assert.ok(d.expired_at > Date.now() / 1000, 'expiry in Unix seconds');
    } },

  // --- orders ---
  { name: 'order/save, first order', method: 'POST', path: '/user/order/save', token: demoAuth, body: { plan_id: 2, period: 'month_price' }, status: 200, shape: 'success',
    check: (res, c) => { assert.match(res.json.data, /^\d{22}$/); c.firstTrade = res.json.data; } },
  { name: 'order/save again while that order is pending', method: 'POST', path: '/user/order/save', token: demoAuth, body: { plan_id: 3, period: 'm3' }, status: 400, shape: 'fail' },
  { name: 'order/save with a period name the panel does not know', method: 'POST', path: '/user/order/save', token: demoAuth, body: { plan_id: 2, period: 'monthly' }, status: 422, shape: 'validation',
    check: (res) => assert.deepEqual(Object.keys(res.json.errors), ['period']) },
  { name: 'order/check answers a bare status', method: 'GET', path: '/user/order/check', token: demoAuth, query: (c) => ({ trade_no: c.firstTrade }), status: 200, shape: 'success',
    check: (res) => assert.equal(res.json.data, 0) },
  { name: 'order/cancel without trade_no', method: 'POST', path: '/user/order/cancel', token: demoAuth, body: {}, status: 422, shape: 'fail' },
  { name: 'order/cancel the pending order', method: 'POST', path: '/user/order/cancel', token: demoAuth, body: (c) => ({ trade_no: c.firstTrade }), status: 200, shape: 'success',
    check: (res) => assert.equal(res.json.data, true) },
  { name: 'order/save on the free plan', method: 'POST', path: '/user/order/save', token: freeAuth, body: { plan_id: 1, period: 'm1' }, status: 200, shape: 'success',
    check: (res, c) => { c.freeTrade = res.json.data; } },
  { name: 'order/checkout on a zero total', method: 'POST', path: '/user/order/checkout', token: freeAuth, body: (c) => ({ trade_no: c.freeTrade, method: 1 }), status: 200,
    check: (res) => assert.deepEqual(res.json, { type: -1, data: true }) },
  { name: 'order/check after the zero-total checkout', method: 'GET', path: '/user/order/check', token: freeAuth, query: (c) => ({ trade_no: c.freeTrade }), status: 200, shape: 'success',
    check: (res) => assert.equal(res.json.data, 3) },

  // --- tickets ---
  { name: 'ticket/save at level 3 returns the new id', method: 'POST', path: '/user/ticket/save', token: demoAuth, body: { subject: '测试', level: 3, message: '内容' }, status: 200, shape: 'success',
    check: (res) => assert.ok(Number.isInteger(res.json.data)) },
  { name: 'ticket/save at level 0', method: 'POST', path: '/user/ticket/save', token: demoAuth, body: { subject: '测试', level: 0, message: '内容' }, status: 422, shape: 'validation',
    check: (res) => assert.ok(res.json.errors.level) },
  { name: 'ticket/close without id', method: 'POST', path: '/user/ticket/close', token: demoAuth, body: {}, status: 422, shape: 'fail' },

  // --- non-envelope lists ---
  { name: 'notice/fetch', method: 'GET', path: '/user/notice/fetch', token: demoAuth, query: { page: 1 }, status: 200,
    check: (res) => {
      assert.deepEqual(Object.keys(res.json).sort(), ['data', 'total']);
      assert.ok(res.json.total >= res.json.data.length && res.json.data.length > 0);
    } },
  { name: 'invite/details', method: 'GET', path: '/user/invite/details', token: demoAuth, status: 200,
    check: (res) => {
      assert.deepEqual(Object.keys(res.json).sort(), ['data', 'total']);
      const e = res.json.data[0];
      assert.ok(Number.isInteger(e.get_amount) && Number.isInteger(e.order_amount) && e.commission === e.get_amount && e.email);
    } },

  // --- servers ---
  { name: 'server/fetch', method: 'GET', path: '/user/server/fetch', token: demoAuth, status: 200,
    check: (res, c) => {
      assert.deepEqual(Object.keys(res.json), ['data']);
      assert.match(res.headers.get('etag'), /^"[0-9a-f]{40}"$/);
      c.etag = res.headers.get('etag');
      c.usable = res.json.data.map((s) => s.name);
      for (const s of res.json.data) for (const k of ['country_code', 'city', 'avg_latency_ms', 'tier', 'load_status']) assert.ok(k in s, k);
    } },
  { name: 'server/fetch with the ETag', method: 'GET', path: '/user/server/fetch', token: demoAuth, headers: (c) => ({ 'if-none-match': c.etag }), status: 304,
    check: (res) => assert.equal(res.text, '') },
  { name: 'server/list lists more than the account may use', method: 'GET', path: '/user/server/list', token: demoAuth, status: 200, shape: 'success',
    check: (res, c) => {
      const names = res.json.data.map((s) => s.name);
      assert.ok(c.usable.every((n) => names.includes(n)));
      assert.ok(names.length > c.usable.length);
    } },

  // --- public config and plans ---
  { name: 'guest/comm/config', method: 'GET', path: '/guest/comm/config', status: 200, shape: 'success',
    check: (res) => {
      for (const k of ['tos_url', 'privacy_url', 'telegram_discuss_link', 'telegram_customer_service', 'is_email_verify']) assert.ok(k in res.json.data, k);
      assert.match(res.json.data.tos_url, /^http:\/\/127\.0\.0\.1:\d+\/legal\/tos$/);
    } },
  { name: 'guest/plan/fetch', method: 'GET', path: '/guest/plan/fetch', status: 200, shape: 'success',
    check: (res) => {
      assert.deepEqual(res.json.data.map((p) => p.is_recommend), [0, 0, 1, 0]);
      assert.ok(res.json.data.every((p) => p.show && p.sell));
    } },

  // --- subscription ---
  { name: 'subscription for clash.meta', method: 'GET', raw: (c) => `/api/v1/client/subscribe?token=${c.demo.token}`, headers: { 'user-agent': 'clash.meta' }, status: 200,
    check: (res) => {
      assert.match(res.headers.get('content-type'), /^text\/yaml/);
      assert.ok(res.text.startsWith('mixed-port:'));
      assert.match(res.headers.get('subscription-userinfo'), /^upload=\d+; download=\d+; total=\d+; expire=\d+$/);
    } },
  { name: 'subscription on the short path for mihomo/1.18', method: 'GET', raw: (c) => `/s/${c.demo.token}`, headers: { 'user-agent': 'mihomo/1.18.1' }, status: 200,
    check: (res) => {
      assert.match(res.headers.get('content-type'), /^text\/plain/);
      assert.match(Buffer.from(res.text, 'base64').toString(), /^ss:\/\//);
    } },
  { name: 'subscription of an expired account', method: 'GET', raw: (c) => `/s/${c.expiredToken}`, headers: { 'user-agent': 'clash.meta' }, status: 403,
    check: (res) => assert.equal(res.text, '') },
  { name: 'subscription with an unknown token', method: 'GET', raw: '/api/v1/client/subscribe?token=0123456789abcdef0123456789abcdef', headers: { 'user-agent': 'clash.meta' }, status: 403, shape: 'fail' },

  // --- updates ---
  { name: 'getVersion for an old macOS build', method: 'GET', path: '/client/app/getVersion', query: { platform: 'macos', versionName: '1.0.0', versionCode: 10000 }, status: 200, shape: 'success',
    check: (res) => {
      const d = res.json.data;
      assert.equal(d.updateAvailable, true);
      assert.match(d.sha256, /^[0-9a-f]{64}$/);
      assert.ok(d.fileSize > 0 && d.sources.length === 2 && d.downloadSiteUrl.startsWith('https://'));
    } },
  { name: 'getVersion for the latest build', method: 'GET', path: '/client/app/getVersion', query: { platform: 'macos', versionName: '1.1.0', versionCode: 10100 }, status: 200, shape: 'success',
    check: (res) => assert.equal(res.json.data.updateAvailable, false) },
  { name: 'update/report', method: 'POST', path: '/client/app/update/report', body: { event: 'prompt_shown', platform: 'macos', versionName: '1.0.0', versionCode: 10000 }, status: 200, shape: 'success' },
  { name: 'update/report without an event', method: 'POST', path: '/client/app/update/report', body: { platform: 'macos' }, status: 422, shape: 'validation' },

  // --- framework errors ---
  { name: 'unknown route', method: 'GET', path: '/user/nothing-here', status: 404, shape: 'route',
    check: (res) => assert.equal(res.json.message, 'The route api/v1/user/nothing-here could not be found.') },
  { name: 'wrong method', method: 'GET', path: '/passport/auth/login', status: 405, shape: 'route' },
];

describe('panel contract', () => {
  const c = {};
  let panel;
  before(async () => {
    panel = await startPanel();
    c.demo = await panel.login();
    c.free = await panel.login('free@norvelvpn.test');
    c.expiredToken = (await panel.control('GET', '/users')).find((u) => u.email === 'expired@norvelvpn.test').subscribe_token;
  });
  after(() => panel.close());

  const val = (v) => (typeof v === 'function' ? v(c) : v);
  for (const row of ROWS) {
    test(row.name, async () => {
      const opts = { body: val(row.body), form: row.form, query: val(row.query), headers: val(row.headers), token: val(row.token) };
      const res = row.raw ? await panel.request(row.method, val(row.raw), opts) : await panel.api(row.method, row.path, opts);
      assert.equal(res.status, row.status, res.text);
      if (row.shape) SHAPES[row.shape](res);
      if (row.check) await row.check(res, c);
    });
  }
});
