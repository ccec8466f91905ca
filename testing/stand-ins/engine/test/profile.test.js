'use strict';
// Which profiles the engine refuses, with which message, and which it takes: one table each.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { runEngine, startEngine, openListener, tempHome, fatalMessage, LOOPBACK } = require('../test-support/harness');
const { startGeoMirror } = require('../geo-mirror');
const { geoFileContent } = require('../lib/geo');
const { parseProfile, ProfileError } = require('../lib/profile');
const log = require('../lib/log');

// Parsing in this process logs like the engine; keep that out of the test report.
log.setLevel('silent');

const NODE = '  - {name: A, type: ss, server: 127.0.0.1, port: 1, cipher: aes-128-gcm, password: p}\n';
const ss = (port) => `proxies:\n  - {name: A, type: ss, server: 127.0.0.1, port: ${port}, cipher: aes-128-gcm, password: p}\n`;
const GITHUB = 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/';

// Waits for every row, then fails with the first failure, so that no row is still running
// (and logging) when the next test starts.
async function allRows(rows) {
  const failed = (await Promise.allSettled(rows)).find((r) => r.status === 'rejected');
  if (failed) throw failed.reason;
}

async function mirror(t, opts) {
  const m = await startGeoMirror(opts);
  t.after(() => m.close());
  return m;
}

test('a profile the engine refuses stops it with exit code 1 and the reason', async (t) => {
  const failing = await mirror(t, { fail: true });
  const slow = await mirror(t, { paceMs: 5000 });
  // [name, profile text, start of the message after "Parse config error: ", env, more stdout]
  const cases = [
    ['duplicate key', 'mixed-port: 1\nmixed-port: 2\n', 'yaml: unmarshal errors:\n  line 2: mapping key "mixed-port" already defined at line 1'],
    ['quoted top-level port', 'mixed-port: "7890"\n', 'yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `7890` into int'],
    ['bad mode', 'mode: fast\n', 'invalid mode'],
    ['bad log level', 'log-level: loud\n', 'invalid log-level'],
    ['empty file', '', 'configuration file '],
    ['node type newer than v1.19.2', 'proxies:\n  - {name: A, type: anytls, server: x, port: 1, password: p}\n', 'proxy 0: unsupport proxy type: anytls'],
    ['unknown node type', 'proxies:\n  - {name: A, type: warp, server: x, port: 1}\n', 'proxy 0: unsupport proxy type: warp'],
    ['node without type', 'proxies:\n  - {name: A, server: x, port: 1}\n', 'proxy 0: missing type'],
    ['node without server', 'proxies:\n  - {name: A, type: trojan, port: 1, password: p}\n', "proxy 0: key 'server' missing"],
    ['node without port', 'proxies:\n  - {name: A, type: socks5, server: x}\n', "proxy 0: key 'port' missing"],
    ['port with a trailing space', ss('"8080 "'), `proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing "8080 ": invalid syntax`],
    ['port that is not a number', ss('"https"'), `proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing "https": invalid syntax`],
    ['octal port with a digit 8', ss('"0448"'), `proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing "0448": invalid syntax`],
    ['port above 65535', ss('70000'), `proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing "70000": value out of range`],
    ['negative port', ss('"-1"'), `proxy 0: cannot parse 'port' as int: strconv.ParseInt: parsing "-1": value out of range`],
    ['duplicate node names', `proxies:\n${NODE}${NODE}`, 'proxy A is the duplicate name'],
    ['node named like a built-in', 'proxies:\n  - {name: DIRECT, type: direct}\n', 'proxy DIRECT is the duplicate name'],
    ['group named like a node', `proxies:\n${NODE}proxy-groups:\n  - {name: A, type: select, proxies: [DIRECT]}\n`, 'proxy group A: the duplicate name'],
    ['empty group', 'proxy-groups:\n  - {name: G, type: select, proxies: []}\n', 'proxy group[0]: G: `use` or `proxies` missing'],
    ['missing member', `proxies:\n${NODE}proxy-groups:\n  - {name: G, type: select, proxies: [A, B]}\n`, "proxy group[0]: G: 'B' not found"],
    ['removed group type', `proxies:\n${NODE}proxy-groups:\n  - {name: G, type: relay, proxies: [A]}\n`, 'proxy group[0]: G: unsupported type: relay'],
    ['rule target missing', 'rules:\n  - DOMAIN,example.com,DIRECT\n  - MATCH,PROXY\n', 'rules[1] [MATCH,PROXY] error: proxy [PROXY] not found'],
    ['rule without target', 'rules:\n  - DOMAIN,example.com\n', 'rules[0] [DOMAIN,example.com] error: proxy [example.com] not found'],
    // Geo data: nothing but loopback is reachable, so the engine's default URLs fail at once.
    ['GEOIP rule, download blocked', 'rules:\n  - DOMAIN,a.example,DIRECT\n  - GEOIP,CN,DIRECT\n',
      `rules[1] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "${GITHUB}geoip.metadb": dial tcp github.com:443: connect: connection refused`,
      {}, ["level=error msg=\"can't initial GeoIP: can't download MMDB: ", 'level=info msg="Can\'t find MMDB, start download"']],
    ['GEOSITE rule, download blocked', 'rules:\n  - GEOSITE,cn,DIRECT\n', `rules[0] [GEOSITE,cn,DIRECT] error: can't download GeoSite.dat: Get "${GITHUB}geosite.dat"`,
      {}, ["can't initial GeoSite: ", "Can't find GeoSite.dat, start download"]],
    ['IP-ASN rule, download blocked', 'rules:\n  - IP-ASN,13335,DIRECT\n', `rules[0] [IP-ASN,13335,DIRECT] error: can't download ASN.mmdb: Get "${GITHUB}GeoLite2-ASN.mmdb"`],
    ['GEOIP inside a logic rule', 'rules:\n  - AND,((GEOIP,CN),(NETWORK,tcp)),DIRECT\n', "rules[0] [AND,((GEOIP,CN),(NETWORK,tcp)),DIRECT] error: can't download MMDB: "],
    ['geodata-mode GEOIP', 'geodata-mode: true\nrules:\n  - SRC-GEOIP,CN,DIRECT\n', `rules[0] [SRC-GEOIP,CN,DIRECT] error: can't download GeoIP.dat: Get "${GITHUB}geoip.dat"`],
    ['DNS fallback (fallback-filter.geoip defaults to true)', 'dns:\n  enable: false\n  fallback: [tls://1.1.1.1]\n',
      "load GeoIP dns fallback filter error, can't download MMDB: "],
    ['geosite: key in nameserver-policy', "dns:\n  nameserver-policy: {'geosite:cn': 223.5.5.5}\n", "can't download GeoSite.dat: "],
    ['geosite: entry in fake-ip-filter', 'dns:\n  enhanced-mode: fake-ip\n  fake-ip-filter: [geosite:cn]\n', "can't download GeoSite.dat: "],
    ['mirror answers 503', `geox-url: {mmdb: '${failing.url('geoip.metadb')}'}\nrules:\n  - GEOIP,CN,DIRECT\n`,
      "rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: unexpected HTTP status: 503 Service Unavailable"],
    ['download over its time limit', `geox-url: {mmdb: '${slow.url('geoip.metadb')}'}\nrules:\n  - GEOIP,CN,DIRECT\n`,
      `rules[0] [GEOIP,CN,DIRECT] error: can't download MMDB: Get "${slow.url('geoip.metadb')}": context deadline exceeded`,
      { STANDIN_ENGINE_GEO_LIMIT_MS: '300' }],
    ['fault switch', 'mixed-port: 0\n', 'yaml: line 1: stand-in parse failure (STANDIN_ENGINE_FAIL=parse)', { STANDIN_ENGINE_FAIL: 'parse' }],
  ];
  // Every row through the parser in this process (fast); the rows named below also through a
  // real engine process, for the exit code and the fatal line on standard output.
  const throughProcess = new Set(['bad mode', 'empty file', 'node type newer than v1.19.2', 'port with a trailing space',
    'GEOIP rule, download blocked', 'GEOSITE rule, download blocked', 'mirror answers 503', 'download over its time limit', 'fault switch']);
  await allRows(cases.map(async ([name, text, start, env = {}, more = []]) => {
    const home = tempHome(t);
    const file = path.join(home, 'config.yaml');
    fs.writeFileSync(file, text);
    if (!Object.keys(env).length) {
      const err = await parseProfile(text, { home, source: file }).then(() => null, (e) => e);
      assert.ok(err instanceof ProfileError, `${name}: parsed, or failed otherwise: ${err && err.stack}`);
      assert.ok(err.message.startsWith(start), `${name}:\n${err.message}\nwanted start:\n${start}`);
    }
    if (!throughProcess.has(name)) return;
    const r = await runEngine(['-d', home, '-f', file], { env });
    assert.equal(r.code, 1, `${name}: ${r.stdout}${r.stderr}`);
    const message = fatalMessage(r.stdout);
    assert.ok(message && message.startsWith('Parse config error: '), `${name}: ${r.stdout}`);
    assert.ok(message.slice('Parse config error: '.length).startsWith(start), `${name}:\n${message}\nwanted start:\n${start}`);
    for (const m of more) assert.ok(r.stdout.includes(m), `${name}: stdout lacks ${m}:\n${r.stdout}`);
    assert.ok(!r.stdout.includes('RESTful API listening'), `${name}: no controller`);
  }));
});

test('profiles the engine takes', async (t) => {
  // [name, profile text, prepare the home]
  const withFile = (name, as) => (home) => fs.writeFileSync(path.join(home, as), geoFileContent(name, 300));
  const cases = [
    ['direct, dns and reject nodes need no server or port', 'proxies:\n  - {name: D, type: direct}\n  - {name: N, type: dns}\n  - {name: R, type: reject}\n'],
    ['hysteria2 with a port list instead of a port', 'proxies:\n  - {name: H, type: hysteria2, server: x, ports: "443,8443-8445", password: p}\n'],
    ['weakly typed ports', ['"8443"', '"0443"', '"0x1bb"', '"+443"', '0443', '443.0'].map((p, i) =>
      `  - {name: P${i}, type: ss, server: x, port: ${p}, cipher: aes-128-gcm, password: p}\n`).join('').replace(/^/, 'proxies:\n')],
    ['option keys in another case', 'proxies:\n  - {Name: A, type: http, SERVER: x, Port: 8080}\n'],
    ['every v1.19.2 node type', `proxies:\n${['ss', 'ssr', 'socks5', 'http', 'vmess', 'vless', 'snell', 'trojan', 'hysteria', 'hysteria2', 'wireguard', 'tuic', 'ssh', 'mieru']
      .map((type) => `  - {name: ${type}, type: ${type}, server: x, port: 1}\n`).join('')}`],
    ['GEOIP,LAN needs no database', 'rules:\n  - GEOIP,LAN,DIRECT\n  - MATCH,DIRECT\n'],
    ['DNS fallback with fallback-filter.geoip off', 'dns:\n  fallback: [tls://1.1.1.1]\n  fallback-filter: {geoip: false}\n'],
    ['geosite: in fake-ip-filter outside fake-ip mode', 'dns:\n  fake-ip-filter: [geosite:cn]\n'],
    ['databases already in the home, any case', 'rules:\n  - GEOIP,CN,DIRECT\n  - GEOSITE,cn,DIRECT\n  - SRC-IP-ASN,1,DIRECT\n',
      (home) => {
        withFile('geoip.metadb', 'country.MMDB')(home);
        withFile('GeoSite.dat', 'geosite.dat')(home);
        withFile('ASN.mmdb', 'ASN.mmdb')(home);
      }],
    ['authentication does not refuse the profile', 'authentication: ["u:p"]\nskip-auth-prefixes: [127.0.0.1/32]\n'],
    ['iptables off', 'iptables: {enable: false}\n'],
  ];
  const complaints = [];
  const unsubscribe = log.subscribe('warning', (ev) => complaints.push(ev.msg));
  t.after(unsubscribe);
  await allRows(cases.map(async ([name, text, prepare]) => {
    const home = tempHome(t);
    const file = path.join(home, 'config.yaml');
    fs.writeFileSync(file, text);
    if (prepare) prepare(home);
    await parseProfile(text, { home, source: file }).catch((e) => assert.fail(`${name}: ${e.message}`));
    if (!prepare) return;
    // The same through an engine process checking the file (-t), which also fetches nothing.
    const r = await runEngine(['-d', home, '-f', file, '-t']);
    assert.equal(r.code, 0, `${name}: ${r.stdout}${r.stderr}`);
    assert.ok(r.stdout.includes(`configuration file ${file} test is successful`), name);
    assert.ok(!/level=(warning|error)|start download/.test(r.stdout), `${name}: ${r.stdout}`);
  }));
  assert.deepEqual(complaints, [], 'no warnings or errors logged');
});

test('a string port is read with Go base-0 syntax: 0443 is octal, 0x hex, + allowed', async (t) => {
  const open = await openListener(t);
  const spellings = { decimal: `"${open}"`, octal: `"0${open.toString(8)}"`, hex: `"0x${open.toString(16)}"`, plus: `"+${open}"`, 'bare octal': `0${open.toString(8)}` };
  const nodes = Object.entries(spellings).map(([name, port]) => `  - {name: ${name}, type: socks5, server: ${LOOPBACK}, port: ${port}}\n`).join('');
  const eng = await startEngine(t, {
    profile: ({ mixedPort, ctlPort, secret }) => `mixed-port: ${mixedPort}\nexternal-controller: ${LOOPBACK}:${ctlPort}\nsecret: ${secret}\nproxies:\n${nodes}`,
  });
  for (const [name, spelt] of Object.entries(spellings)) {
    const r = await eng.api('GET', `/proxies/${encodeURIComponent(name)}/delay?url=http%3A%2F%2Fx%2F&timeout=2000`);
    assert.equal(r.status, 200, `${name} (${spelt}) reaches port ${open}: ${r.text}`);
  }
});
