'use strict';
// Start-up as the engine does it: geo downloads before the controller, the controller a moment
// before the listeners, proxy connections only once providers have loaded (and not during a
// reload), and `iptables` ending the process.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const YAML = require('yaml');
const {
  startEngine, tempHome, canConnect, originServer, viaConnect, viaSocks5, viaHttpProxy, withTimeout, LOOPBACK,
} = require('../test-support/harness');
const { startGeoMirror } = require('../geo-mirror');
const { verifyGeoFile } = require('../lib/geo');

const ZERO_TIME = '0001-01-01T00:00:00Z';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function until(check, ms, what) {
  await withTimeout((async () => {
    while (!(await check())) await sleep(20);
  })(), ms, what);
}

function sizeOf(file) {
  try {
    return fs.statSync(file).size;
  } catch {
    return 0;
  }
}

// Time of the first stdout log line containing `text`.
function loggedAt(stdout, text) {
  const line = stdout.split('\n').find((l) => l.includes(text));
  assert.ok(line, `no log line with ${text}:\n${stdout}`);
  return Date.parse(/time="([^"]+)"/.exec(line)[1]);
}

test('geo databases come from geox-url before the controller starts; a partial file is fetched again', async (t) => {
  const SIZE = 256 * 1024;
  const mirror = await startGeoMirror({ paceMs: 2000, size: SIZE });
  t.after(() => mirror.close());
  const home = tempHome(t);
  const geox = { mmdb: mirror.url('geoip.metadb'), geosite: mirror.url('geosite.dat'), asn: mirror.url('GeoLite2-ASN.mmdb'), geoip: mirror.url('geoip.dat') };
  const profile = (extra = {}) => ({ mixedPort, ctlPort, secret }) => YAML.stringify({
    'mixed-port': mixedPort, 'external-controller': `${LOOPBACK}:${ctlPort}`, secret, 'geox-url': geox,
    rules: ['GEOIP,CN,DIRECT', 'GEOSITE,cn,DIRECT', 'IP-ASN,13335,DIRECT', 'MATCH,DIRECT'], ...extra,
  });
  const mmdb = path.join(home, 'geoip.metadb');

  await t.test('killed half-way through a download, before any controller', async (t) => {
    const eng = await startEngine(t, { home, profile: profile(), wait: 'none' });
    await until(() => eng.out.stdout.includes("level=info msg=\"Can't find MMDB, start download\"") && sizeOf(mmdb) > 0, 5000, 'download under way');
    assert.equal(await canConnect(eng.ctlPort), false, 'no controller while downloading');
    eng.child.kill('SIGKILL');
    await eng.exited;
    assert.ok(sizeOf(mmdb) > 0 && sizeOf(mmdb) < SIZE, `partial file left behind (${sizeOf(mmdb)} bytes)`);
    assert.ok(verifyGeoFile(mmdb, 'geoip.metadb'), 'the partial file does not verify');
  });

  await t.test('the next start deletes it and downloads every database it needs from zero', async (t) => {
    mirror.paceMs = 0;
    const eng = await startEngine(t, { home, profile: profile() });
    const out = eng.out.stdout;
    for (const line of ['level=warning msg="MMDB invalid, remove and download"', "Can't find GeoSite.dat, start download",
      'Download GeoSite.dat finish', "Can't find ASN.mmdb, start download", 'Download ASN.mmdb finish']) {
      assert.ok(out.includes(line), `stdout lacks ${line}:\n${out}`);
    }
    assert.ok(out.indexOf('Download ASN.mmdb finish') < out.indexOf('RESTful API listening at'), 'downloads come before the controller');
    for (const name of ['geoip.metadb', 'GeoSite.dat', 'ASN.mmdb']) {
      assert.equal(verifyGeoFile(path.join(home, name), name), null, name);
      assert.equal(sizeOf(path.join(home, name)), SIZE, name);
    }
    assert.equal(mirror.hits['geoip.metadb'], 2, 'the MMDB was fetched again');

    // A reload needing a database it cannot get is refused; once it can, it downloads during
    // the request and answers afterwards.
    const payload = profile({ 'geodata-mode': true })({ mixedPort: eng.mixedPort, ctlPort: eng.ctlPort, secret: eng.secret });
    mirror.fail = true;
    const refused = await eng.api('PUT', '/configs', { body: { payload } });
    assert.equal(refused.status, 400);
    assert.equal(refused.json.message, "rules[0] [GEOIP,CN,DIRECT] error: can't download GeoIP.dat: unexpected HTTP status: 503 Service Unavailable");
    mirror.fail = false;
    assert.equal((await eng.api('PUT', '/configs', { body: { payload } })).status, 204);
    assert.equal(verifyGeoFile(path.join(home, 'GeoIP.dat'), 'GeoIP.dat'), null);
    assert.equal((await eng.api('GET', '/configs')).json['geodata-mode'], true);
  });
});

test('the controller answers a moment before the listeners bind', async (t) => {
  await t.test('meanwhile GET /configs reports mixed-port 0', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_LISTEN_DELAY_MS: '600' }, wait: 'controller' });
    await until(async () => (await eng.api('GET', '/version', { timeout: 500 }).catch(() => ({}))).status === 200, 5000, '/version');
    const answered = Date.now();
    assert.equal((await eng.api('GET', '/configs')).json['mixed-port'], 0);
    assert.equal(await canConnect(eng.mixedPort), false);
    await until(async () => (await eng.api('GET', '/configs')).json['mixed-port'] === eng.mixedPort, 5000, 'mixed-port bound');
    assert.ok(Date.now() - answered >= 300, 'the gap lasted');
    assert.equal(await canConnect(eng.mixedPort), true);
  });

  await t.test('by default about 300 ms', async (t) => {
    const eng = await startEngine(t, { env: { STANDIN_ENGINE_LISTEN_DELAY_MS: null }, wait: 'none' });
    await until(() => eng.out.stdout.includes('Mixed(http+socks) proxy listening at'), 5000, 'mixed listener');
    const gap = loggedAt(eng.out.stdout, 'Mixed(http+socks) proxy listening at') - loggedAt(eng.out.stdout, 'RESTful API listening at');
    assert.ok(gap >= 290 && gap < 2000, `gap ${gap} ms`);
  });
});

test('proxy connections are closed until providers have loaded, and during each reload', async (t) => {
  const DELAY = 500;
  const origin = await originServer(t, 1000);
  const providerServer = http.createServer((_req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/yaml' });
    res.end(YAML.stringify({ proxies: [{ name: 'P1', type: 'socks5', server: LOOPBACK, port: 1 }] }));
  });
  await new Promise((r) => providerServer.listen(0, LOOPBACK, r));
  t.after(() => new Promise((r) => providerServer.close(r)));
  const eng = await startEngine(t, {
    env: { STANDIN_ENGINE_PROVIDER_DELAY_MS: String(DELAY) },
    profile: {
      'proxy-providers': { sub: { type: 'http', url: `http://${LOOPBACK}:${providerServer.address().port}/sub.yaml`, interval: 3600 } },
      'proxy-groups': [{ name: 'PROXY', type: 'select', use: ['sub'], proxies: ['DIRECT'] }],
      rules: ['MATCH,DIRECT'],
    },
  });
  const sub = async () => (await eng.api('GET', '/providers/proxies/sub')).json;
  const ways = {
    'HTTP CONNECT': () => viaConnect(eng.mixedPort, origin),
    SOCKS5: () => viaSocks5(eng.mixedPort, origin),
    'plain HTTP': () => viaHttpProxy(eng.mixedPort, origin, 10),
  };
  const statuses = async () => Object.fromEntries(await Promise.all(Object.entries(ways).map(async ([name, fetch]) => [name, (await fetch()).status])));
  const closed = { 'HTTP CONNECT': 0, SOCKS5: 0, 'plain HTTP': 502 };
  const served = { 'HTTP CONNECT': 200, SOCKS5: 200, 'plain HTTP': 200 };

  await t.test('before the first provider load', async () => {
    const p = await sub();
    assert.deepEqual([p.vehicleType, p.updatedAt, p.proxies], ['HTTP', ZERO_TIME, []]);
    assert.deepEqual(await statuses(), closed);
  });

  await t.test('after it: updatedAt set, connections served and logged at info', async () => {
    await until(async () => (await sub()).updatedAt !== ZERO_TIME, 5000, 'provider loaded');
    assert.deepEqual((await sub()).proxies.map((p) => p.name), ['P1']);
    assert.deepEqual(await statuses(), served);
    const logged = eng.out.stdout.split('\n').filter((l) => l.includes(`--> ${LOOPBACK}:${origin} match Match using DIRECT`));
    assert.equal(logged.length, 3);
    assert.ok(logged.every((l) => /level=info msg="\[TCP\] 127\.0\.0\.1:\d+ --> /.test(l)));
  });

  await t.test('PUT /configs suspends them and answers after the providers have loaded again', async () => {
    const started = Date.now();
    const put = eng.api('PUT', '/configs', { body: {}, timeout: 10000 });
    await sleep(DELAY / 3);
    assert.deepEqual(await statuses(), closed);
    assert.equal((await put).status, 204);
    assert.ok(Date.now() - started >= DELAY - 50, 'answered after the reload');
    assert.deepEqual(await statuses(), served);
  });

  await t.test('a provider refresh answers after the fetch', async () => {
    const started = Date.now();
    assert.equal((await eng.api('PUT', '/providers/proxies/sub', { timeout: 10000 })).status, 204);
    assert.ok(Date.now() - started >= DELAY - 50);
  });

  await t.test('connection lines follow log-level', async () => {
    assert.equal((await eng.api('PATCH', '/configs', { body: { 'log-level': 'warning' } })).status, 204);
    const before = eng.out.stdout.length;
    assert.equal((await viaConnect(eng.mixedPort, origin)).status, 200);
    await sleep(100);
    assert.ok(!eng.out.stdout.slice(before).includes('[TCP]'));
  });
});

test('iptables.enable: the engine exits with code 2 once its controller has started', async (t) => {
  const eng = await startEngine(t, { profile: { iptables: { enable: true } }, wait: 'none' });
  const { code } = await withTimeout(eng.exited, 5000, 'exit');
  assert.equal(code, 2);
  const out = eng.out.stdout;
  const ctl = out.indexOf('RESTful API listening at');
  const fail = out.indexOf('level=error msg="[IPTABLES] setting iptables failed: tproxy-port must be greater than zero"');
  assert.ok(ctl >= 0 && fail > ctl, out);
});
