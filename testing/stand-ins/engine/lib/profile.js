'use strict';
// Reads and checks a profile the way the engine does: one bad node, group member or rule
// fails the whole profile with the engine's wording, unknown keys are ignored. Rules and DNS
// settings that need a geo database fetch it while parsing (lib/geo.js), so parsing is async.

const net = require('node:net');
const path = require('node:path');
const YAML = require('yaml');
const log = require('./log');
const { DEFAULT_GEOX, ensureDatabase } = require('./geo');

class ProfileError extends Error {}

const DEFAULT_TEST_URL = 'https://www.gstatic.com/generate_204';

const BUILTINS = [
  ['DIRECT', 'Direct'], ['REJECT', 'Reject'], ['REJECT-DROP', 'RejectDrop'],
  ['COMPATIBLE', 'Compatible'], ['PASS', 'Pass'], ['PASS-RULE', 'PassRule'],
];

// Node types the engine knows, with their /proxies type names. This is the list of mihomo
// v1.19.2 (adapter/parser.go), the oldest engine build the client ships against, whatever
// version the stand-in reports: a node of a newer protocol (anytls from v1.19.3, and the later
// sudoku, masque, trusttunnel, openvpn, tailscale, gost-relay, rematch) fails the whole profile
// with `unsupport proxy type`, as it does on that build.
const NODE_TYPES = {
  ss: 'Shadowsocks', ssr: 'ShadowsocksR', socks5: 'Socks5', http: 'Http', vmess: 'Vmess', vless: 'Vless',
  snell: 'Snell', trojan: 'Trojan', hysteria: 'Hysteria', hysteria2: 'Hysteria2', wireguard: 'WireGuard',
  tuic: 'Tuic', direct: 'Direct', dns: 'Dns', reject: 'Reject', ssh: 'Ssh', mieru: 'Mieru',
};
// Types whose options have no server and port.
const NO_SERVER = new Set(['direct', 'dns', 'reject']);
// Types whose `port` is optional when this key gives a port list instead.
const PORT_LISTS = { hysteria: 'ports', hysteria2: 'ports', mieru: 'port-range' };

const GROUP_TYPES = { select: 'Selector', 'url-test': 'URLTest', fallback: 'Fallback', 'load-balance': 'LoadBalance' };

const RULE_TYPES = new Set([
  'DOMAIN', 'DOMAIN-SUFFIX', 'DOMAIN-KEYWORD', 'DOMAIN-REGEX', 'DOMAIN-WILDCARD', 'GEOSITE', 'GEOIP',
  'SRC-GEOIP', 'IP-ASN', 'SRC-IP-ASN', 'IP-CIDR', 'IP-CIDR6', 'SRC-IP-CIDR', 'IP-SUFFIX', 'SRC-IP-SUFFIX',
  'SRC-PORT', 'DST-PORT', 'IN-PORT', 'DSCP', 'PROCESS-NAME', 'PROCESS-PATH', 'PROCESS-NAME-REGEX',
  'PROCESS-PATH-REGEX', 'PROCESS-NAME-WILDCARD', 'PROCESS-PATH-WILDCARD', 'NETWORK', 'UID', 'IN-TYPE',
  'IN-USER', 'IN-NAME', 'REMATCH-NAME', 'SUB-RULE', 'AND', 'OR', 'NOT', 'RULE-SET', 'MATCH',
]);
// The value of these may itself contain commas; the target is the last field.
const LAST_FIELD_TARGET = new Set(['AND', 'OR', 'NOT', 'SUB-RULE', 'DOMAIN-REGEX', 'PROCESS-NAME-REGEX', 'PROCESS-PATH-REGEX']);

const MODES = ['rule', 'global', 'direct'];
const LOG_LEVELS = ['silent', 'error', 'warning', 'info', 'debug'];

const INT_KEYS = ['port', 'socks-port', 'redir-port', 'tproxy-port', 'mixed-port', 'routing-mark',
  'geo-update-interval', 'keep-alive-idle', 'keep-alive-interval'];
const BOOL_KEYS = ['allow-lan', 'ipv6', 'unified-delay', 'geodata-mode', 'geo-auto-update', 'tcp-concurrent',
  'disable-keep-alive', 'etag-support'];
const STRING_KEYS = ['external-controller', 'secret', 'log-level', 'mode', 'bind-address', 'interface-name',
  'find-process-mode', 'global-ua', 'geodata-loader', 'geosite-matcher', 'external-ui'];
const MAP_KEYS = ['profile', 'external-controller-cors', 'geox-url', 'dns', 'tun', 'sniffer',
  'proxy-providers', 'rule-providers', 'sub-rules'];
const SEQ_KEYS = ['proxies', 'proxy-groups', 'rules'];

function truthyEnv(v) {
  return ['1', 't', 'T', 'TRUE', 'true', 'True'].includes(v ?? '');
}

// Paths a profile or PUT /configs may name: the home directory and SAFE_PATHS, compared
// lexically (no symlink resolution), as the engine does.
function allowedDirs(home) {
  const extra = (process.env.SAFE_PATHS || '').split(path.delimiter).filter(Boolean);
  return [home, ...extra];
}

function checkSafePath(p, home) {
  if (truthyEnv(process.env.SKIP_SAFE_PATH_CHECK)) return null;
  const dirs = allowedDirs(home);
  for (const d of dirs) {
    const rel = path.relative(path.resolve(d), path.resolve(p));
    if (rel === '' || (!rel.startsWith('..') && !path.isAbsolute(rel))) return null;
  }
  return `path is not subpath of home directory or SAFE_PATHS: ${p} \n allowed paths: [${dirs.join(' ')}]`;
}

function tagOf(node) {
  if (YAML.isMap(node)) return '!!map';
  if (YAML.isSeq(node)) return '!!seq';
  if (YAML.isScalar(node)) {
    const v = node.value;
    if (v === null) return '!!null';
    if (typeof v === 'boolean') return '!!bool';
    if (typeof v === 'number') {
      const src = String(node.source ?? v);
      if (goParseInt(src.replace(/_/g, '')).error === undefined) return '!!int';
      return Number.isInteger(v) && !/[.eE]/.test(src) ? '!!int' : '!!float';
    }
    return '!!str';
  }
  return '!!str';
}

function goQuote(s) {
  return JSON.stringify(s);
}

// Go's strconv.ParseInt(s, 0, bits): an optional sign, then a base prefix (0x, 0o, 0b, or a
// bare leading 0 for octal), underscores only between digits, nothing else: no spaces, no
// trimming. Returns { value } (a Number) or { error } with Go's wording.
function goParseInt(s, bits = 64) {
  const fail = (why) => ({ error: `strconv.ParseInt: parsing ${goQuote(s)}: ${why}` });
  let rest = s;
  let neg = false;
  if (rest[0] === '+' || rest[0] === '-') {
    neg = rest[0] === '-';
    rest = rest.slice(1);
  }
  let digits = '[0-9]';
  let base = 10;
  let prefixed = false;
  const pre = /^0([xXoObB]?)/.exec(rest);
  if (pre && (pre[1] || rest.length > 1)) {
    const p = pre[1].toLowerCase();
    [base, digits] = p === 'x' ? [16, '[0-9a-fA-F]'] : p === 'b' ? [2, '[01]'] : [8, '[0-7]'];
    rest = rest.slice(1 + pre[1].length);
    prefixed = true;
  }
  const shape = new RegExp(`^${prefixed ? '_?' : ''}${digits}+(_${digits}+)*$`);
  if (!shape.test(rest)) return fail('invalid syntax');
  const magnitude = [...rest.replace(/_/g, '')].reduce((acc, c) => acc * BigInt(base) + BigInt(parseInt(c, base)), 0n);
  const v = neg ? -magnitude : magnitude;
  const limit = 1n << BigInt(bits - 1);
  if (v < -limit || v > limit - 1n) return fail('value out of range');
  return { value: Number(v) };
}

// A port field read as the engine's weakly typed decoder reads an int: numbers as they are,
// strings through strconv.ParseInt(s, 0, 64) untrimmed. The stand-in then also refuses ports
// outside 0..65535, with Go's range wording.
function decodePort(v, key) {
  if (typeof v === 'number') {
    const n = Math.trunc(v);
    if (n < 0 || n > 65535) throw new Error(`cannot parse '${key}' as int: strconv.ParseInt: parsing ${goQuote(String(v))}: value out of range`);
    return n;
  }
  if (typeof v === 'string') {
    const r = goParseInt(v);
    if (r.error) throw new Error(`cannot parse '${key}' as int: ${r.error}`);
    if (r.value < 0 || r.value > 65535) throw new Error(`cannot parse '${key}' as int: strconv.ParseInt: parsing ${goQuote(v)}: value out of range`);
    return r.value;
  }
  const kind = typeof v === 'boolean' ? 'bool' : Array.isArray(v) ? '[]interface {}' : 'map[string]interface {}';
  throw new Error(`'${key}' expected type 'int', got unconvertible type '${kind}'`);
}

// A node option looked up as the engine's decoder does: the exact key, else any key equal to it
// ignoring case with '_' read as '-'.
function field(p, key) {
  if (Object.prototype.hasOwnProperty.call(p, key)) return p[key];
  const norm = (k) => k.replace(/_/g, '-').toLowerCase();
  const hit = Object.keys(p).find((k) => norm(k) === norm(key));
  return hit === undefined ? undefined : p[hit];
}

function parseYaml(text) {
  const lc = new YAML.LineCounter();
  const doc = YAML.parseDocument(text, { uniqueKeys: false, lineCounter: lc, prettyErrors: true, merge: true });
  if (doc.errors.length) {
    const e = doc.errors[0];
    const line = e.linePos ? e.linePos[0].line : 1;
    throw new ProfileError(`yaml: line ${line}: ${e.message.split('\n')[0].replace(/ at line \d+, column \d+:?$/, '')}`);
  }
  const lineOf = (node) => (node && node.range ? lc.linePos(node.range[0]).line : 1);

  // A key written twice is an error for the engine, not "last one wins". Plain scalars that Go's
  // YAML library reads as integers (0443 is octal, 1_000, 0b101) get that value here too.
  const dupes = [];
  YAML.visit(doc, {
    Scalar(key, node) {
      if (key === 'key' || node.type !== 'PLAIN' || typeof node.source !== 'string') return;
      if (!/^[-+]?[0-9][0-9a-fA-FxXoObB_]*$/.test(node.source)) return;
      const r = goParseInt(node.source.replace(/_/g, ''));
      if (r.error === undefined) node.value = r.value;
    },
    Map(_, map) {
      const seen = new Map();
      for (const pair of map.items) {
        const k = YAML.isScalar(pair.key) ? String(pair.key.value) : null;
        if (k === null) continue;
        if (seen.has(k)) dupes.push(`line ${lineOf(pair.key)}: mapping key ${JSON.stringify(k)} already defined at line ${seen.get(k)}`);
        else seen.set(k, lineOf(pair.key));
      }
    },
  });
  if (dupes.length) throw new ProfileError('yaml: unmarshal errors:\n  ' + dupes.join('\n  '));
  return { doc, lineOf };
}

function typeError(lineOf, node, want) {
  const t = tagOf(node);
  const shown = YAML.isScalar(node) ? ` \`${node.source ?? node.value}\`` : '';
  return new ProfileError(`yaml: unmarshal errors:\n  line ${lineOf(node)}: cannot unmarshal ${t}${shown} into ${want}`);
}

function checkTopLevelTypes(doc, lineOf) {
  const root = doc.contents;
  if (root === null || root === undefined) return;
  if (!YAML.isMap(root)) throw typeError(lineOf, root, 'config.RawConfig');
  const errs = [];
  for (const pair of root.items) {
    const key = YAML.isScalar(pair.key) ? String(pair.key.value) : '';
    const v = pair.value;
    if (!v || (YAML.isScalar(v) && v.value === null)) continue;
    const t = tagOf(v);
    let want = null;
    if (INT_KEYS.includes(key) && t !== '!!int') want = 'int';
    else if (BOOL_KEYS.includes(key) && t !== '!!bool') want = 'bool';
    else if (STRING_KEYS.includes(key) && !YAML.isScalar(v)) want = 'string';
    else if (MAP_KEYS.includes(key) && !YAML.isMap(v)) want = 'map[string]interface {}';
    else if (SEQ_KEYS.includes(key) && !YAML.isSeq(v)) want = key === 'rules' ? '[]string' : '[]map[string]interface {}';
    if (want) errs.push(typeError(lineOf, v, want).message.split('\n')[1].trim());
  }
  if (errs.length) throw new ProfileError('yaml: unmarshal errors:\n  ' + errs.join('\n  '));
}

function str(v, dflt = '') {
  return v === undefined || v === null ? dflt : String(v);
}

function bool(v, dflt) {
  return v === undefined || v === null ? dflt : v === true;
}

function int(v, dflt = 0) {
  return Number.isInteger(v) ? v : dflt;
}

// Nodes as adapter.ParseProxy decodes them: a string `type` the build knows, then the fields in
// the order of the engine's option structs (name, server, port); a missing or null field is
// `key '<field>' missing`, a bad port is the decoder's int error. Any error fails the profile.
function parseProxies(list) {
  const out = [];
  const names = new Set(BUILTINS.map(([n]) => n));
  (list || []).forEach((p, i) => {
    const fail = (m) => new ProfileError(`proxy ${i}: ${m}`);
    if (!p || typeof p !== 'object' || Array.isArray(p) || typeof p.type !== 'string') throw fail('missing type');
    const type = p.type;
    if (!NODE_TYPES[type]) throw fail(`unsupport proxy type: ${type}`);
    const rawName = field(p, 'name');
    if (rawName === undefined || rawName === null) throw fail("key 'name' missing");
    const name = String(rawName);
    let server = '';
    let port = 0;
    if (!NO_SERVER.has(type)) {
      const rawServer = field(p, 'server');
      if (rawServer === undefined || rawServer === null) throw fail("key 'server' missing");
      server = String(rawServer);
      const rawPort = field(p, 'port');
      const listKey = PORT_LISTS[type];
      const list = listKey ? field(p, listKey) : undefined;
      if (rawPort !== undefined && rawPort !== null) {
        try {
          port = decodePort(rawPort, 'port');
        } catch (e) {
          throw fail(e.message);
        }
      } else if (list === undefined || list === null) {
        throw fail("key 'port' missing");
      } else {
        port = Number(String(list).split(/[,/-]/)[0].trim()) || 0;
      }
    }
    if (names.has(name)) throw new ProfileError(`proxy ${name} is the duplicate name`);
    names.add(name);
    out.push({
      name, kind: type, type: NODE_TYPES[type], server, port,
      udp: type === 'direct' ? true : bool(p.udp, false), tfo: bool(p.tfo, false), mptcp: bool(p.mptcp, false),
      uot: bool(p['udp-over-tcp'], false), xudp: type === 'vmess' || type === 'vless' ? bool(p.xudp, false) : false,
      smux: !!(p.smux && p.smux.enabled), iface: str(p['interface-name']), routingMark: int(p['routing-mark']),
      dialerProxy: str(p['dialer-proxy']),
    });
  });
  return out;
}

function parseProviders(raw, home, kind) {
  const out = [];
  for (const [name, opt] of Object.entries(raw || {})) {
    const fail = (m) => new ProfileError(`parse ${kind} provider ${name} error: ${m}`);
    if (!opt || typeof opt !== 'object') throw fail('invalid provider options');
    const vehicle = str(opt.type);
    if (!['http', 'file', 'inline'].includes(vehicle)) throw fail(`unsupported vehicle type: ${vehicle}`);
    if (vehicle === 'http' && !opt.url) throw fail('missing url');
    let file = '';
    if (vehicle !== 'inline') {
      if (opt.path) {
        file = path.resolve(home, String(opt.path));
        const bad = checkSafePath(file, home);
        if (bad) throw fail(bad);
      } else if (vehicle === 'file') {
        throw fail('missing path');
      } else {
        const h = require('node:crypto').createHash('md5').update(String(opt.url)).digest('hex');
        file = path.join(home, kind === 'proxy' ? 'proxies' : 'rules', h);
      }
    }
    const hc = opt['health-check'] || {};
    out.push({
      name, vehicle, url: str(opt.url), file, payload: Array.isArray(opt.payload) ? opt.payload : [],
      behavior: str(opt.behavior, 'classical'), format: str(opt.format, 'yaml'),
      testUrl: str(hc.url, DEFAULT_TEST_URL), expectedStatus: str(hc['expected-status'], '*'),
      filter: str(opt.filter), excludeFilter: str(opt['exclude-filter']),
    });
  }
  return out;
}

function nameFilter(filter, exclude) {
  const inc = filter ? filter.split('`').filter(Boolean).map((f) => new RegExp(f)) : [];
  const exc = exclude ? exclude.split('`').filter(Boolean).map((f) => new RegExp(f)) : [];
  return (n) => (inc.length === 0 || inc.some((r) => r.test(n))) && !exc.some((r) => r.test(n));
}

function parseGroups(list, proxies, providers) {
  const groups = [];
  const taken = new Set([...BUILTINS.map(([n]) => n), ...proxies.map((p) => p.name)]);
  const groupNames = new Set();
  for (const g of list || []) {
    const n = g && typeof g === 'object' ? str(g.name) : '';
    if (n && (groupNames.has(n) || taken.has(n))) throw new ProfileError(`proxy group ${n}: the duplicate name`);
    groupNames.add(n);
  }
  const known = new Set([...taken, ...groupNames]);
  const providerNames = new Set(providers.map((p) => p.name));
  (list || []).forEach((g, i) => {
    const at = `proxy group[${i}]`;
    if (!g || typeof g !== 'object' || Array.isArray(g)) throw new ProfileError(`${at}: missing name`);
    const name = str(g.name);
    if (!name) throw new ProfileError(`${at}: missing name`);
    const type = str(g.type);
    if (!GROUP_TYPES[type]) throw new ProfileError(`${at}: ${name}: unsupported type: ${type}`);
    if (providerNames.has(name)) throw new ProfileError(`${at}: ${name}: duplicate provider name`);
    const members = Array.isArray(g.proxies) ? g.proxies.map(String) : [];
    for (const m of members) if (!known.has(m)) throw new ProfileError(`${at}: ${name}: '${m}' not found`);
    let use = Array.isArray(g.use) ? g.use.map(String) : [];
    for (const u of use) if (!providerNames.has(u)) throw new ProfileError(`${at}: ${name}: '${u}' not found`);
    const includeAll = g['include-all'] === true;
    const includeProxies = includeAll || g['include-all-proxies'] === true;
    if (includeAll || g['include-all-providers'] === true) use = [...providerNames];
    if (!members.length && !use.length && !includeProxies) {
      throw new ProfileError(`${at}: ${name}: \`use\` or \`proxies\` missing`);
    }
    groups.push({
      name, kind: type, type: GROUP_TYPES[type], members, use, includeProxies,
      keep: nameFilter(str(g.filter), str(g['exclude-filter'])),
      url: str(g.url), expectedStatus: str(g['expected-status'], '*'),
      hidden: g.hidden === true, icon: str(g.icon), defaultSelected: str(g['default-selected']),
    });
  });

  // Groups may nest but must not loop.
  const byName = new Map(groups.map((g) => [g.name, g]));
  const state = new Map();
  const visit = (n, stack) => {
    if (state.get(n) === 2) return;
    if (state.get(n) === 1) {
      const loop = stack.slice(stack.indexOf(n), -1);
      throw new ProfileError(`loop is detected in ProxyGroup, please check following ProxyGroups: [${loop.join(' ')}]`);
    }
    state.set(n, 1);
    for (const m of byName.get(n).members) if (byName.has(m)) visit(m, [...stack, m]);
    state.set(n, 2);
  };
  for (const g of groups) visit(g.name, [g.name]);
  return groups;
}

// ---- geo databases ----

// The database a rule type needs, or null. GEOIP,LAN is decided without one.
function geoNeed(type, payload, ctx) {
  if ((type === 'GEOIP' || type === 'SRC-GEOIP') && payload.toUpperCase() !== 'LAN') return ctx.geodataMode ? 'geoip' : 'mmdb';
  if (type === 'GEOSITE') return 'geosite';
  if (type === 'IP-ASN' || type === 'SRC-IP-ASN') return 'asn';
  return null;
}

// Makes a database available (lib/geo.js), logging and wording a failure as the engine's rule
// constructors do; `wrap` adds the caller's context to the error text.
async function needGeo(kind, ctx, wrap) {
  try {
    await ensureDatabase(kind, ctx);
  } catch (e) {
    const initial = { mmdb: "can't initial GeoIP", geoip: "can't initial GeoIP", geosite: "can't initial GeoSite", asn: "can't initial ASN" }[kind];
    log.error(`${initial}: ${e.message}`);
    throw new ProfileError(wrap(e.message));
  }
}

// Rules (and sub-rules, with their own `format`) as config.parseRules reads them: split on
// commas and trimmed; the target must exist before the rule type is even looked at; a rule that
// needs a geo database fetches it right there, so a failed download fails the profile at the
// first rule that needed it.
async function parseRules(list, { format, targets, ruleProviders, subRules, ctx }) {
  const providerNames = new Set(ruleProviders.map((p) => p.name));
  const out = [];
  for (const [i, line] of (list || []).entries()) {
    const text = str(line);
    const fail = (m) => new ProfileError(`${format}[${i}] [${text}] error: ${m}`);
    const f = text.split(',').map((s) => s.trim());
    const type = f[0].toUpperCase();
    let payload = '';
    let target;
    let params = [];
    if (LAST_FIELD_TARGET.has(type)) {
      target = f[f.length - 1];
      payload = f.slice(1, -1).join(',');
    } else {
      if (f.length < 2) throw fail('format invalid');
      if (type !== 'MATCH' && f.length >= 3) {
        payload = f[1];
        target = f[2];
        params = f.slice(3);
      } else {
        target = f[1];
      }
    }
    if (!targets.has(target)) {
      if (type !== 'SUB-RULE') throw fail(`proxy [${target}] not found`);
      if (!subRules.has(target)) throw fail(`sub-rule [${target}] not found`);
    }
    if (!RULE_TYPES.has(type)) throw fail(`unsupported rule type: ${f[0]}`);
    // Logic rules build their inner rules, which fetch databases like top-level ones.
    const inner = ['AND', 'OR', 'NOT'].includes(type)
      ? [...payload.matchAll(/\(\s*([A-Za-z-]+)\s*,\s*([^,()]*)/g)].map((m) => [m[1].toUpperCase(), m[2].trim()])
      : [[type, payload]];
    for (const [t, p] of inner) {
      const kind = geoNeed(t, p, ctx);
      if (kind) await needGeo(kind, ctx, (m) => `${format}[${i}] [${text}] error: ${m}`);
    }
    if (type === 'RULE-SET' && !providerNames.has(payload)) throw fail(`rule set [${payload}] not found`);
    out.push({ type, payload, target, params, line: text });
  }
  return out;
}

// DNS settings that need databases, in the order config.parseDNS builds them. The engine parses
// the DNS section whether or not DNS is enabled.
async function checkDnsGeo(dns, ctx) {
  const isGeosite = (s) => typeof s === 'string' && s.toLowerCase().includes('geosite:');
  const policy = dns['nameserver-policy'];
  if (policy && typeof policy === 'object' && Object.keys(policy).some(isGeosite)) {
    await needGeo('geosite', ctx, (m) => m);
  }
  const filter = Array.isArray(dns['fake-ip-filter']) ? dns['fake-ip-filter'] : [];
  if (str(dns['enhanced-mode']).toLowerCase() === 'fake-ip' && filter.some((s) => String(s).toLowerCase().startsWith('geosite:'))) {
    await needGeo('geosite', ctx, (m) => m);
  }
  const fallback = Array.isArray(dns.fallback) ? dns.fallback : [];
  if (!fallback.length) return;
  const ff = dns['fallback-filter'] && typeof dns['fallback-filter'] === 'object' ? dns['fallback-filter'] : {};
  if (ff.geoip !== false) {
    await needGeo(ctx.geodataMode ? 'geoip' : 'mmdb', ctx, (m) => `load GeoIP dns fallback filter error, ${m}`);
  }
  if (Array.isArray(ff.geosite) && ff.geosite.length) {
    await needGeo('geosite', ctx, (m) => `DNS FallbackGeosite[0] format error: ${m}`);
  }
}

function parsePrefixes(list, key) {
  if (list === undefined || list === null) return null;
  if (!Array.isArray(list)) throw new ProfileError(`yaml: unmarshal errors:\n  cannot unmarshal ${key} into []netip.Prefix`);
  return list.map((p) => {
    const s = String(p);
    const [addr, bits, extra] = s.split('/');
    const max = net.isIPv4(addr) ? 32 : net.isIPv6(addr) ? 128 : -1;
    if (extra !== undefined || bits === undefined || max < 0 || !/^\d+$/.test(bits) || Number(bits) > max) {
      throw new ProfileError(`netip.ParsePrefix(${goQuote(s)}): invalid prefix`);
    }
    return s;
  });
}

// Parses profile text. ctx: { home, source, geodataMode } where source names the file for
// messages and geodataMode is the default of `geodata-mode` (the -m flag). Geo databases the
// profile needs are fetched on the way (see lib/geo.js), so this may take up to 90 s per file.
async function parseProfile(text, ctx) {
  if (text.length === 0) throw new ProfileError(`configuration file ${ctx.source} is empty`);
  const { doc, lineOf } = parseYaml(text);
  checkTopLevelTypes(doc, lineOf);
  const raw = doc.toJS({ maxAliasCount: -1 }) || {};
  // A plain scalar read into a string key keeps its text, as Go's YAML library does
  // (`secret: 0123` is "0123", not a number).
  if (YAML.isMap(doc.contents)) {
    for (const pair of doc.contents.items) {
      const k = YAML.isScalar(pair.key) ? String(pair.key.value) : '';
      const v = pair.value;
      if (STRING_KEYS.includes(k) && YAML.isScalar(v) && v.type === 'PLAIN' && v.value !== null && typeof v.source === 'string') raw[k] = v.source;
    }
  }

  let mode = 'rule';
  if (raw.mode !== undefined && raw.mode !== null) {
    mode = String(raw.mode).toLowerCase();
    if (!MODES.includes(mode)) throw new ProfileError('invalid mode');
  }
  let logLevel = 'info';
  if (raw['log-level'] !== undefined && raw['log-level'] !== null) {
    logLevel = String(raw['log-level']).toLowerCase();
    if (!LOG_LEVELS.includes(logLevel)) throw new ProfileError('invalid log-level');
  }

  const home = ctx.home;
  const proxies = parseProxies(raw.proxies);
  const proxyProviders = parseProviders(raw['proxy-providers'], home, 'proxy');
  if (proxyProviders.some((p) => p.name === 'default')) {
    throw new ProfileError('can not defined a provider called `default`');
  }
  const groups = parseGroups(raw['proxy-groups'], proxies, proxyProviders);
  const ruleProviders = parseProviders(raw['rule-providers'], home, 'rule');
  const targets = new Set([...BUILTINS.map(([n]) => n), ...proxies.map((p) => p.name), ...groups.map((g) => g.name), 'GLOBAL']);

  // geox-url keys in the file are geoip / mmdb / asn / geosite; GET /configs shows them as
  // geo-ip / mmdb / asn / geo-site. The profile's own URLs already apply to its own downloads.
  const rawGeox = raw['geox-url'] && typeof raw['geox-url'] === 'object' ? raw['geox-url'] : {};
  const geox = { ...DEFAULT_GEOX };
  for (const k of Object.keys(DEFAULT_GEOX)) if (rawGeox[k] !== undefined && rawGeox[k] !== null) geox[k] = String(rawGeox[k]);
  const geodataMode = bool(raw['geodata-mode'], !!ctx.geodataMode);
  const geo = { home, geox, geodataMode };

  const subRuleNames = new Set(Object.keys(raw['sub-rules'] || {}));
  for (const [name, list] of Object.entries(raw['sub-rules'] || {})) {
    await parseRules(Array.isArray(list) ? list : [], { format: `sub-rules[${name}]`, targets, ruleProviders, subRules: subRuleNames, ctx: geo });
  }
  const rules = await parseRules(raw.rules, { format: 'rules', targets, ruleProviders, subRules: subRuleNames, ctx: geo });
  await checkDnsGeo(raw.dns && typeof raw.dns === 'object' ? raw.dns : {}, geo);

  const users = (Array.isArray(raw.authentication) ? raw.authentication : [])
    .map((a) => String(a)).filter((a) => a.includes(':'))
    .map((a) => ({ user: a.slice(0, a.indexOf(':')), pass: a.slice(a.indexOf(':') + 1) }));
  const skipAuthPrefixes = parsePrefixes(raw['skip-auth-prefixes'], 'skip-auth-prefixes');
  const iptables = raw.iptables && typeof raw.iptables === 'object' ? raw.iptables : {};

  const cors = raw['external-controller-cors'] || {};
  return {
    general: {
      port: int(raw.port), socksPort: int(raw['socks-port']), redirPort: int(raw['redir-port']),
      tproxyPort: int(raw['tproxy-port']), mixedPort: int(raw['mixed-port']),
      allowLan: bool(raw['allow-lan'], false), bindAddress: str(raw['bind-address'], '*'),
      mode, logLevel, ipv6: bool(raw.ipv6, true), unifiedDelay: bool(raw['unified-delay'], false),
      interfaceName: str(raw['interface-name']), routingMark: int(raw['routing-mark']),
      geoxUrl: { 'geo-ip': geox.geoip, mmdb: geox.mmdb, asn: geox.asn, 'geo-site': geox.geosite },
      geoAutoUpdate: bool(raw['geo-auto-update'], false), geoUpdateInterval: int(raw['geo-update-interval'], 24),
      geodataMode, geodataLoader: str(raw['geodata-loader'], 'memconservative'),
      geositeMatcher: str(raw['geosite-matcher'], 'succinct'), tcpConcurrent: bool(raw['tcp-concurrent'], false),
      findProcessMode: str(raw['find-process-mode'], 'strict'), sniffing: !!(raw.sniffer && raw.sniffer.enable),
      globalUa: str(raw['global-ua'], ''), etagSupport: bool(raw['etag-support'], true),
      keepAliveIdle: int(raw['keep-alive-idle']), keepAliveInterval: int(raw['keep-alive-interval']),
      disableKeepAlive: bool(raw['disable-keep-alive'], false),
      authentication: users.length ? users.map((u) => u.user) : null,
      skipAuthPrefixes,
      lanAllowedIps: Array.isArray(raw['lan-allowed-ips']) ? raw['lan-allowed-ips'] : ['0.0.0.0/0', '::/0'],
      lanDisallowedIps: Array.isArray(raw['lan-disallowed-ips']) ? raw['lan-disallowed-ips'] : null,
      tun: raw.tun || {},
    },
    controller: {
      address: str(raw['external-controller']),
      secret: str(raw.secret),
      allowOrigins: Array.isArray(cors['allow-origins']) ? cors['allow-origins'].map(String) : ['*'],
      allowPrivateNetwork: bool(cors['allow-private-network'], true),
    },
    storeSelected: bool((raw.profile || {})['store-selected'], true),
    // Proxy authentication demanded on every inbound (mixed, port, socks-port).
    users,
    iptables: { enable: iptables.enable === true, tun: !!(raw.tun && raw.tun.enable === true), tproxyPort: int(raw['tproxy-port']) },
    proxies, groups, proxyProviders, ruleProviders, rules,
  };
}

module.exports = {
  parseProfile, ProfileError, checkSafePath, nameFilter, goParseInt,
  BUILTINS, NODE_TYPES, DEFAULT_TEST_URL, MODES, LOG_LEVELS,
};
