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
