'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { startEngine, runEngine, openListener, withTimeout, tempHome, LOOPBACK } = require('../test-support/harness');

test('flags', async (t) => {
  const home = tempHome(t);
  const missing = path.join(home, 'sub', 'config.yaml');
  const checked = await runEngine(['-d', home, '-f', missing, '-t']);
  assert.equal(checked.code, 0);
  assert.ok(checked.stdout.includes(`configuration file ${missing} test is successful`));
  assert.equal(fs.readFileSync(missing, 'utf8'), 'mixed-port: 7890\n', 'a missing profile is created');

  const bad = path.join(home, 'bad.yaml');
  fs.writeFileSync(bad, 'mode: fast\n');
  const failed = await runEngine(['-d', home, '-f', bad, '-t']);
  assert.equal(failed.code, 1);
  assert.ok(failed.stdout.includes(`configuration file ${bad} test failed`));

  const v = await runEngine(['-v']);
  assert.equal(v.code, 0);
  assert.match(v.stdout, /^Mihomo Meta v1\.19\.\d+ /);

  const unknown = await runEngine(['-x']);
  assert.equal(unknown.code, 2);
  assert.match(unknown.stderr, /flag provided but not defined: -x/);
});

test('ports in use are logged, not fatal', async (t) => {
  const taken = await openListener(t);
  const mixedBusy = await startEngine(t, { profile: { 'mixed-port': taken } });
  assert.equal((await mixedBusy.api('GET', '/configs')).json['mixed-port'], 0);
  assert.match(mixedBusy.out.stdout, /level=error msg="Start Mixed\(http\+socks\) server error: listen tcp 127\.0\.0\.1:\d+: bind: address already in use"/);

  const ctlBusy = await startEngine(t, { profile: { 'external-controller': `${LOOPBACK}:${taken}` }, wait: 'none' });
  await withTimeout((async () => {
    while (!ctlBusy.out.stdout.includes('Mixed(http+socks) proxy listening at')) await new Promise((r) => setTimeout(r, 20));
  })(), 5000, 'mixed listener after failed controller');
  assert.match(ctlBusy.out.stdout, /External controller listen error: .*address already in use/);
  assert.ok(ctlBusy.alive);
});

test('SIGTERM shuts down cleanly', async (t) => {
  const eng = await startEngine(t);
  eng.child.kill('SIGTERM');
  const { code } = await withTimeout(eng.exited, 5000, 'exit after SIGTERM');
  assert.equal(code, 0);
  assert.match(eng.out.stdout, /Mihomo shutting down/);
});

test('fault switches', async (t) => {
  await t.test('no-version: controller bound, /version never answers', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_FAIL: 'no-version' }, wait: 'controller' });
    await assert.rejects(eng.api('GET', '/version', { timeout: 700 }), /timed out/);
    assert.equal((await eng.api('GET', '/proxies')).status, 200);
  });

  // Each engine first starts well (its /version answers), however slowly it got there.
  await t.test('crash after N seconds, counted from the first /version answer', async (t) => {
    for (const seconds of ['0', '0.5']) {
      const eng = await startEngine(t, { env: { STANDIN_ENGINE_DIE_AFTER_S: seconds } });
      const { code } = await withTimeout(eng.exited, 5000, `scheduled death after ${seconds} s`);
      assert.equal(code, 2, seconds);
      assert.match(eng.out.stderr, /^panic: /, seconds);
    }
  });

  await t.test('crash at the /version request after the N-th answer', async (t) => {
    for (const answers of [1, 3]) {
      const eng = await startEngine(t, { env: { STANDIN_ENGINE_DIE_AFTER_VERSIONS: String(answers) } });
      assert.equal((await eng.api('GET', '/configs')).status, 200, 'other routes answer');
      for (let i = 1; i < answers; i++) assert.equal((await eng.api('GET', '/version')).status, 200, `answer ${i + 1}`);
      await assert.rejects(eng.api('GET', '/version'), `answers=${answers}: request ${answers + 1} is not answered`);
      const { code } = await withTimeout(eng.exited, 5000, 'death on request');
      assert.equal(code, 2);
      assert.match(eng.out.stderr, /STANDIN_ENGINE_DIE_AFTER_VERSIONS/);
    }
  });

  await t.test('no-version: the crash clock starts once the controller answers', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_FAIL: 'no-version', STANDIN_ENGINE_DIE_AFTER_S: '0' }, wait: 'controller' });
    const { code } = await withTimeout(eng.exited, 5000, 'scheduled death');
    assert.equal(code, 2);
  });

  await t.test('slow controller', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_SLOW_MS: '400' } });
    const started = Date.now();
    const r = await eng.api('GET', '/version');
    assert.equal(r.status, 200);
    assert.ok(Date.now() - started >= 380, 'answer held back');
  });

  await t.test('delay tests fail on demand', async (t) => {
    const open = await openListener(t);
    const profile = { proxies: [{ name: 'A', type: 'ss', server: LOOPBACK, port: open, cipher: 'aes-128-gcm', password: 'p' }] };
    const cases = [['timeout', 504, 'Timeout'], ['unreachable', 503, 'An error occurred in the delay test']];
    for (const [mode, status, message] of cases) {
      const eng = await startEngine(t, { profile, env: { STANDIN_ENGINE_DELAY_FAIL: mode } });
      const r = await eng.api('GET', '/proxies/A/delay?url=http%3A%2F%2Fx%2F&timeout=300');
      assert.equal(r.status, status, mode);
      assert.deepEqual(r.json, { message });
    }
  });

  await t.test('mixed-port bound elsewhere than asked', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_MIXED_PORT_OFFSET: '1' } });
    const port = (await eng.api('GET', '/configs')).json['mixed-port'];
    assert.notEqual(port, eng.mixedPort);
    if (port) assert.equal(port, eng.mixedPort + 1);
  });
});
