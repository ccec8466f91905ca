'use strict';

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { spawnSync } = require('node:child_process');
const { startPanel } = require('../support/harness');

// An independent YAML reader, when the machine has one.
function parseYaml(text) {
  const py = 'import json,sys,yaml\nL=getattr(yaml,"CSafeLoader",yaml.SafeLoader)\nprint(json.dumps(yaml.load(sys.stdin.read(),Loader=L)))';
  const r = spawnSync('python3', ['-c', py], { input: text, encoding: 'utf8' });
  if (r.error || r.status !== 0) return null;
  return JSON.parse(r.stdout);
}

// name → port, straight from the served text
const nodePorts = (yaml) => new Map([...yaml.matchAll(/^ {2}- \{ name: '((?:[^']|'')+)', type: \w+, server: '127\.0\.0\.1', port: (\d+),/gm)]
  .map((m) => [m[1].replaceAll("''", "'"), Number(m[2])]));

function tcpProbe(port) {
  return new Promise((resolve) => {
    const sock = net.connect({ host: '127.0.0.1', port });
    sock.setTimeout(2000);
    sock.once('connect', () => { sock.destroy(); resolve('open'); });
    sock.once('error', (e) => resolve(e.code));
    sock.once('timeout', () => { sock.destroy(); resolve('timeout'); });
  });
}

describe('subscription', () => {
  let panel;
  let demo;
  let yaml;
  before(async () => {
    panel = await startPanel();
    demo = await panel.login();
    const sub = await panel.api('GET', '/user/getSubscribe', { token: demo.auth_data });
    const res = await panel.request('GET', new URL(sub.json.data.subscribe_url).pathname + new URL(sub.json.data.subscribe_url).search,
      { headers: { 'user-agent': 'clash.meta' } });
    assert.equal(res.status, 200);
    yaml = res.text;
  });
  after(() => panel.close());

  test('the document meets what the runtime profile builder requires', async (t) => {
    assert.ok(Buffer.from(yaml).subarray(0, 256).toString().includes('mixed-port:'));
    const doc = parseYaml(yaml);
    if (!doc) return t.skip('no python3 with PyYAML on this machine');
    assert.equal(typeof doc, 'object');
    const names = doc.proxies.map((p) => p.name);
    assert.equal(new Set(names).size, names.length, 'unique names');
    for (const p of doc.proxies) {
      assert.ok(['ss', 'vmess', 'trojan'].includes(p.type), p.name);
      assert.equal(p.server, '127.0.0.1');
      assert.ok(Number.isInteger(p.port) && p.port >= 1 && p.port <= 65535, p.name);
      assert.equal(typeof (p.password ?? p.uuid), 'string');
    }
    assert.ok(names.some((n) => /[\u{1F1E6}-\u{1F1FF}]{2} \p{Script=Han}/u.test(n)), 'flag and Chinese names');
    const groups = doc['proxy-groups'];
    assert.deepEqual(groups.map((g) => g.type), ['select', 'url-test']);
    const known = new Set([...names, ...groups.map((g) => g.name), 'DIRECT', 'REJECT']);
    for (const g of groups) for (const m of g.proxies) assert.ok(known.has(m), `${g.name} lists ${m}`);
    assert.equal(doc.rules.at(-1), `MATCH,${groups[0].name}`);

    // the names are the join key with the server lists
    const usable = (await panel.api('GET', '/user/server/fetch', { token: demo.auth_data })).json.data.map((s) => s.name);
    assert.deepEqual(names, usable);
  });

  test('nodes behind listeners accept connections, the others are refused', async () => {
    const ports = nodePorts(yaml);
    const nodes = await panel.control('GET', '/nodes');
    const served = nodes.filter((n) => ports.has(n.name));
    assert.equal(served.length, ports.size, 'every served node is a known server');
    assert.ok(served.some((n) => n.reachable) && served.some((n) => !n.reachable));
    for (const n of served) {
      assert.equal(ports.get(n.name), n.port);
      assert.equal(await tcpProbe(n.port), n.reachable ? 'open' : 'ECONNREFUSED', n.name);
    }
  });

  test('what each account is served', async () => {
    await panel.control('POST', '/seed', { users: [{ email: 'basic@norvelvpn.test', plan_id: 2, expires_in_days: 30 }] });
    const users = await panel.control('GET', '/users');
    const token = (email) => users.find((u) => u.email === email).subscribe_token;
    const get = (email, ua, query = {}) => panel.request('GET', `/s/${token(email)}`, { headers: { 'user-agent': ua }, query });

    const basic = await get('basic@norvelvpn.test', 'clash.meta');
    assert.deepEqual([...nodePorts(basic.text).keys()], ['🇭🇰 香港 01', '🇸🇬 新加坡 01']);
    const links = Buffer.from((await get('basic@norvelvpn.test', 'curl/8.5.0')).text, 'base64').toString().split('\n');
    assert.deepEqual(links.map((l) => l.split('://')[0]), ['ss', 'ss']);
    const flagged = await get('basic@norvelvpn.test', 'curl/8.5.0', { flag: 'meta' });
    assert.ok(flagged.text.startsWith('mixed-port:'), 'flag overrides the user agent');

    for (const email of ['free@norvelvpn.test', 'exhausted@norvelvpn.test', 'expired@norvelvpn.test']) {
      const res = await get(email, 'clash.meta');
      assert.equal(res.status, 403, email);
      assert.equal(res.text, '', email);
    }
    const forever = await get('forever@norvelvpn.test', 'clash.meta');
    assert.match(forever.headers.get('subscription-userinfo'), /expire=$/, 'no expiry: empty expire');
    assert.equal(nodePorts(forever.text).size, 11, 'the top plan is served every server');

    const missing = await panel.request('GET', '/api/v1/client/subscribe', { headers: { 'user-agent': 'clash.meta' } });
    assert.equal(missing.status, 403);
    assert.equal(missing.json.message, 'token is null');
  });
});
