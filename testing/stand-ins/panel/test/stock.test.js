'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel } = require('../support/harness');

// The stock flavour answers in the shapes the shipped panel uses where the
// customised one differs; a reset keeps the flavour the panel was started with.
describe('stock flavour', () => {
  let panel;
  let auth;
  before(async () => { panel = await startPanel({ flavour: 'stock' }); });
  after(() => panel.close());
  beforeEach(async () => {
    await panel.control('POST', '/reset');
    auth = (await panel.login()).auth_data;
  });

  test('a refused token is a 403 with the fail envelope', async () => {
    await panel.control('POST', '/expire-token', { token: auth });
    const res = await panel.api('GET', '/user/info', { token: auth });
    assert.equal(res.status, 403);
    assert.deepEqual(res.json, { status: 'fail', message: '未登录或登陆已过期', data: null, error: null });
  });

  test('sessions are bare tokens with ISO times, removed by session_id only', async () => {
    const sessions = (await panel.api('GET', '/user/getActiveSession', { token: auth })).json.data;
    assert.ok(sessions.length > 1);
    for (const s of sessions) {
      assert.deepEqual(Object.keys(s).sort(),
        ['abilities', 'created_at', 'expires_at', 'id', 'last_used_at', 'name', 'tokenable_id', 'tokenable_type', 'updated_at']);
      assert.match(s.last_used_at, /^\d{4}-\d\d-\d\dT/);
    }
    const other = sessions.find((s) => s.last_used_at !== sessions.reduce((a, b) => (a.last_used_at > b.last_used_at ? a : b)).last_used_at);
    await panel.api('POST', '/user/removeActiveSession', { token: auth, body: { id: other.id } });
    assert.equal((await panel.api('GET', '/user/getActiveSession', { token: auth })).json.data.length, sessions.length);
    await panel.api('POST', '/user/removeActiveSession', { token: auth, body: { session_id: other.id } });
    assert.equal((await panel.api('GET', '/user/getActiveSession', { token: auth })).json.data.length, sessions.length - 1);
  });

  test('ticket save, checkout and invite details answer the stock way', async () => {
    await panel.control('POST', '/seed', { users: [{ email: 'free@norvelvpn.test' }] });
    const free = (await panel.login('free@norvelvpn.test')).auth_data;
    const saved = await panel.api('POST', '/user/ticket/save', { token: free, body: { subject: 's', level: 1, message: 'm' } });
    assert.equal(saved.json.data, true);

    const order = await panel.api('POST', '/user/order/save', { token: free, body: { plan_id: 2, period: 'month_price' } });
    const paid = await panel.api('POST', '/user/order/checkout', { token: free, body: { trade_no: order.json.data, method: 1 } });
    assert.equal(paid.json.type, 0);
    assert.doesNotMatch(paid.json.data, /^https?:/);

    const details = (await panel.api('GET', '/user/invite/details', { token: auth })).json.data;
    assert.ok(details.length > 0);
    for (const d of details) {
      assert.equal(typeof d.get_amount, 'number');
      assert.equal('commission' in d || 'amount' in d || 'email' in d, false);
    }
  });

  test('switched on and off through the control endpoint', async () => {
    const custom = await startPanel();
    try {
      const token = (await custom.login()).auth_data;
      await custom.control('POST', '/config', { flavour: 'stock' });
      assert.equal((await custom.api('POST', '/user/ticket/save', { token, body: { subject: 's', level: 1, message: 'm' } })).json.data, true);
      await custom.control('POST', '/reset');
      assert.equal(typeof (await custom.api('GET', '/user/getActiveSession', { token: (await custom.login()).auth_data })).json.data[0].device_id, 'string');
    } finally {
      await custom.close();
    }
  });
});
