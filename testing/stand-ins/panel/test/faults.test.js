'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel } = require('../support/harness');

describe('fault switches', () => {
  let panel;
  let auth;
  before(async () => { panel = await startPanel(); });
  after(() => panel.close());
  beforeEach(async () => {
    await panel.control('POST', '/reset');
    auth = (await panel.login()).auth_data;
  });

  const info = (opts = {}) => panel.api('GET', '/user/info', { token: auth, ...opts });
  const timed = async (fn) => { const t0 = Date.now(); const r = await fn(); return [r, Date.now() - t0]; };

  test('delay applies to its route only', async () => {
    await panel.control('POST', '/faults', { route: '/user/info', delay_ms: 400 });
    const done = [];
    const [[slow, slowMs]] = await Promise.all([
      timed(() => info()).then((r) => { done.push('info'); return r; }),
      panel.api('GET', '/user/getSubscribe', { token: auth }).then(() => done.push('getSubscribe')),
    ]);
    assert.equal(slow.status, 200);
    assert.ok(slowMs >= 380, `took ${slowMs} ms`);
    assert.deepEqual(done, ['getSubscribe', 'info'], 'the other route is not held up');
  });

  test('5xx for a number of requests, then normal again', async () => {
    await panel.control('POST', '/faults', { route: '/api/v1/user/info', status: 503, times: 2 });
    for (let i = 0; i < 2; i += 1) {
      const r = await info();
      assert.equal(r.status, 503);
      assert.deepEqual(Object.keys(r.json), ['message']);
    }
    assert.equal((await info()).status, 200);
    assert.deepEqual(await panel.control('GET', '/faults'), []);
  });

  test('time-out and dropped connection', async () => {
    await panel.control('POST', '/faults', { route: '/guest/comm/config', timeout: true, times: 1 });
    await assert.rejects(panel.api('GET', '/guest/comm/config', { signal: AbortSignal.timeout(300) }), { name: 'TimeoutError' });
    assert.equal((await panel.api('GET', '/guest/comm/config')).status, 200);

    await panel.control('POST', '/faults', { route: '/guest/plan/fetch', drop: true, times: 1 });
    await assert.rejects(panel.api('GET', '/guest/plan/fetch'), /fetch failed/);
    assert.equal((await panel.api('GET', '/guest/plan/fetch')).status, 200);
  });

  test('expired token on one route, then on every route', async () => {
    await panel.control('POST', '/faults', { route: '/user/server/list', expire_token: true });
    assert.equal((await panel.api('GET', '/user/server/list', { token: auth })).status, 401);
    assert.equal((await info()).status, 200);
    await panel.control('POST', '/faults', { route: '/user/*', method: 'GET', status: 500 });
    assert.equal((await panel.api('GET', '/user/getSubscribe', { token: auth })).status, 500);
    assert.equal((await panel.api('GET', '/guest/plan/fetch')).status, 200, 'guest routes untouched');
    await panel.control('DELETE', '/faults');
    assert.equal((await panel.api('GET', '/user/server/list', { token: auth })).status, 200);
  });

  test('control rejects a fault with nothing to do', async () => {
    const res = await panel.request('POST', '/_control/faults', { body: { route: '/user/info' } });
    assert.equal(res.status, 400);
  });
});
