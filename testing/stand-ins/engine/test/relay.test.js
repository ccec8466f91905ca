'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const { startEngine, originServer, viaConnect, viaSocks5, viaHttpProxy, LOOPBACK } = require('../test-support/harness');

const SIZE = 300000;
const UPLOAD = 50000;
const sum = (frames, k) => frames.reduce((a, f) => a + f[k], 0);

test('mixed-port relays DIRECT and counts bytes on /traffic', async (t) => {
  const origin = await originServer(t, SIZE);
  const blocked = await originServer(t, 10);
  const eng = await startEngine(t, {
    profile: {
      proxies: [{ name: 'HK 01', type: 'ss', server: LOOPBACK, port: 9, cipher: 'aes-128-gcm', password: 'p' }],
      'proxy-groups': [{ name: 'PROXY', type: 'select', proxies: ['HK 01', 'DIRECT'] }],
      rules: [`DST-PORT,${blocked},REJECT`, 'MATCH,PROXY'],
    },
  });
  const traffic = await eng.ws('/traffic');
  const logs = await eng.ws('/logs?level=info');
  t.after(() => { traffic.close(); logs.close(); });

  let down = 0;
  const ways = [
    ['HTTP CONNECT', () => viaConnect(eng.mixedPort, origin)],
    ['SOCKS5', () => viaSocks5(eng.mixedPort, origin)],
    ['plain HTTP', () => viaHttpProxy(eng.mixedPort, origin, UPLOAD)],
  ];
  for (const [name, fetch] of ways) {
    await t.test(name, async () => {
      const r = await fetch();
      assert.equal(r.status, 200);
      assert.equal(r.body.length, SIZE);
      if (r.received !== undefined) assert.equal(r.received, UPLOAD);
      down += SIZE;
      await traffic.until((f) => sum(f, 'down') >= down, 5000, `${name} bytes on /traffic`);
    });
  }

  await t.test('upload counted, frames well-formed', () => {
    assert.ok(sum(traffic.frames, 'up') >= UPLOAD);
    for (const f of traffic.frames) {
      assert.ok(Number.isInteger(f.up) && Number.isInteger(f.down));
      assert.ok(f.downTotal >= f.down);
    }
  });

  await t.test('connections are logged with the rule and chain', async () => {
    const want = `--> ${LOOPBACK}:${origin} match Match using PROXY[HK 01]`;
    await logs.until((f) => f.filter((x) => x.payload.includes(want)).length >= 3, 5000, 'connection log lines');
    assert.ok(logs.frames.every((f) => typeof f.type === 'string' && typeof f.payload === 'string'));
    assert.match(eng.out.stdout, /level=info msg="\[TCP\] 127\.0\.0\.1:\d+ --> /);
  });

  await t.test('a REJECT rule relays nothing', async () => {
    const r = await viaSocks5(eng.mixedPort, blocked).catch(() => ({ status: 0, body: Buffer.alloc(0) }));
    assert.equal(r.body.length, 0);
  });
});

test('authentication: every client must log in, loopback included, unless skip-auth-prefixes covers it', async (t) => {
  const origin = await originServer(t, 1000);
  const eng = await startEngine(t, { profile: { authentication: ['alice:s3cret', 'no-colon-ignored'], rules: ['MATCH,DIRECT'] } });
  const port = eng.mixedPort;
  const good = { user: 'alice', pass: 's3cret' };
  const bad = { user: 'alice', pass: 'nope' };
  const outcome = (p) => p.then((r) => r.status, (e) => e.message);
  const cases = [
    ['HTTP CONNECT without credentials', () => viaConnect(port, origin), 'CONNECT answered 407'],
    ['HTTP CONNECT, wrong password', () => viaConnect(port, origin, bad), 'CONNECT answered 407'],
    ['HTTP CONNECT, right password', () => viaConnect(port, origin, good), 200],
    ['plain HTTP without credentials', () => viaHttpProxy(port, origin, 10), 407],
    ['plain HTTP, right password', () => viaHttpProxy(port, origin, 10, good), 200],
    ['SOCKS5 offering only "no authentication"', () => viaSocks5(port, origin), 'SOCKS5 method refused (server chose 2)'],
    ['SOCKS5, wrong password', () => viaSocks5(port, origin, bad), 'SOCKS5 login refused'],
    ['SOCKS5, right password', () => viaSocks5(port, origin, good), 200],
  ];
  for (const [name, fetch, want] of cases) assert.equal(await outcome(fetch()), want, name);
  assert.equal((await viaHttpProxy(port, origin, 10)).headers['proxy-authenticate'], 'Basic');

  const c = (await eng.api('GET', '/configs')).json;
  assert.deepEqual([c.authentication, c['skip-auth-prefixes']], [['alice'], null], 'user names only; no default bypass');

  assert.equal((await eng.api('PATCH', '/configs', { body: { 'skip-auth-prefixes': ['127.0.0.0/8'] } })).status, 204);
  assert.equal(await outcome(viaConnect(port, origin)), 200, 'bypassed for loopback once listed');
  assert.equal(await outcome(viaSocks5(port, origin)), 200);
  assert.equal((await eng.api('PATCH', '/configs', { body: { 'skip-auth-prefixes': ['127.0.0.1'] } })).status, 400);
});
