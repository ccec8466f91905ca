'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, DEMO } = require('../support/harness');

const DAY = 86400;

describe('orders and payment', () => {
  let panel;
  let auth;
  before(async () => { panel = await startPanel(); });
  after(() => panel.close());
  beforeEach(async () => {
    await panel.control('POST', '/reset');
    auth = (await panel.login()).auth_data;
  });

  const save = (plan_id, period) => panel.api('POST', '/user/order/save', { token: auth, body: { plan_id, period } });
  const detail = async (trade_no) => (await panel.api('GET', '/user/order/detail', { token: auth, query: { trade_no } })).json.data;
  const check = async (trade_no) => (await panel.api('GET', '/user/order/check', { token: auth, query: { trade_no } })).json.data;
  const checkout = (trade_no, method) => panel.api('POST', '/user/order/checkout', { token: auth, body: { trade_no, method } });
  const info = async () => (await panel.api('GET', '/user/info', { token: auth })).json.data;

  test('opening the payment page pays the order and renews the plan', async () => {
    const before_ = await info();
    const tradeNo = (await save(3, 'm3')).json.data;
    const d = await detail(tradeNo);
    assert.equal(d.total_amount, 8550);
    assert.equal(d.plan.name, '高级套餐');
    assert.equal(d.payment, null);
    assert.equal(d.type, 2, 'same plan, still active: a renewal');

    const methods = (await panel.api('GET', '/user/order/getPaymentMethod', { token: auth })).json.data;
    assert.deepEqual(Object.keys(methods[0]).sort(), ['handling_fee_fixed', 'handling_fee_percent', 'icon', 'id', 'name', 'payment']);

    const res = await checkout(tradeNo, methods[0].id);
    assert.equal(res.json.type, 1);
    assert.equal(res.json.data, `${panel.url}/pay/${tradeNo}`);
    assert.equal(await check(tradeNo), 0);

    const page = await panel.request('GET', new URL(res.json.data).pathname);
    assert.equal(page.status, 200);
    assert.match(page.text, /支付成功/);
    assert.equal(await check(tradeNo), 3);

    const paid = await detail(tradeNo);
    assert.ok(paid.paid_at > 0);
    assert.equal(paid.payment_method_name, methods[0].name);
    const after_ = await info();
    assert.ok(after_.expired_at - before_.expired_at > 85 * DAY, 'renewal extends from the old expiry');
    assert.equal(after_.u + after_.d, before_.u + before_.d, 'a renewal keeps the used traffic');
  });

  test('charged amounts match the client\'s period prices', async () => {
    const cases = [
      [2, 'm1', 1500], [2, 'm3', 4275], [2, 'm6', 8100], [2, 'm12', 14940],
      [3, 'm1', 3000], [3, 'm12', 29880], [3, 'quarter_price', 8550], [4, 'year_price', 57768],
    ];
    for (const [plan, period, cents] of cases) {
      const res = await save(plan, period);
      assert.equal(res.status, 200, `${plan}/${period}: ${res.text}`);
      assert.equal((await detail(res.json.data)).total_amount, cents, `${plan}/${period}`);
      await panel.api('POST', '/user/order/cancel', { token: auth, body: { trade_no: res.json.data } });
    }
    for (const [plan, period] of [[3, 'two_year_price'], [5, 'm1'], [42, 'm1']]) {
      assert.equal((await save(plan, period)).status, 400, `${plan}/${period} is not for sale`);
    }
  });

  test('fees, QR checkout, balance and cancel', async () => {
    await panel.control('POST', '/seed', { users: [{ email: DEMO.email, balance: 1000 }] });
    const tradeNo = (await save(2, 'm3')).json.data;
    assert.equal((await detail(tradeNo)).total_amount, 4275 - 1000, 'balance is spent first');

    const qr = await checkout(tradeNo, 2);
    assert.equal(qr.json.type, 0);
    const fee = await checkout(tradeNo, 3);
    assert.equal(fee.json.type, 1);
    assert.equal((await detail(tradeNo)).handling_amount, Math.round(3275 * 0.015) + 100);
    assert.equal((await checkout(tradeNo, 99)).status, 400, 'unknown method');

    assert.match((await panel.request('GET', `/pay/${tradeNo}`, { query: { result: 'cancel' } })).text, /已取消支付/);
    assert.equal(await check(tradeNo), 0);

    assert.equal((await panel.api('POST', '/user/order/cancel', { token: auth, body: { trade_no: tradeNo } })).json.data, true);
    assert.equal(await check(tradeNo), 2);
    assert.equal((await info()).balance, 1000, 'cancelling refunds the balance');
    assert.equal((await panel.api('POST', '/user/order/cancel', { token: auth, body: { trade_no: tradeNo } })).status, 400);
    assert.equal((await checkout(tradeNo, 1)).status, 400);
  });

  test('closed orders (status 4) and the status filter', async () => {
    const tradeNo = (await save(2, 'm1')).json.data;
    await panel.control('POST', '/orders/status', { trade_no: tradeNo, status: 4 });
    assert.equal(await check(tradeNo), 4);
    const closed = (await panel.api('GET', '/user/order/fetch', { token: auth, query: { status: 4 } })).json.data;
    assert.ok(closed.length >= 2 && closed.every((o) => o.status === 4));
    assert.ok(closed.some((o) => o.trade_no === tradeNo));
    const all = (await panel.api('GET', '/user/order/fetch', { token: auth })).json.data;
    assert.deepEqual(all.map((o) => o.created_at), [...all.map((o) => o.created_at)].sort((a, b) => b - a), 'newest first');
    assert.ok(all.every((o) => o.plan && typeof o.plan.name === 'string'));
  });

  test('gift cards', async () => {
    const redeem = (code) => panel.api('POST', '/user/gift-card/redeem', { token: auth, body: { code } });
    const r = await redeem('TRAFFIC10GB2026');
    assert.equal(r.json.data.template_name, '流量加油包 10GB');
    assert.equal((await info()).transfer_enable, 210 * 2 ** 30);
    assert.equal((await redeem('TRAFFIC10GB2026')).status, 400, 'once per account');
    assert.equal((await redeem('DISABLEDCARD2025')).status, 400);
    assert.equal((await redeem('short')).status, 422);
  });
});
