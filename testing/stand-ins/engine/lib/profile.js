'use strict';
// Reads and checks a profile the way the engine does: one bad node, group member or rule
// fails the whole profile with the engine's wording, unknown keys are ignored.

const fs = require('node:fs');
const path = require('node:path');
const YAML = require('yaml');

class ProfileError extends Error {}

const DEFAULT_TEST_URL = 'https://www.gstatic.com/generate_204';
const GEO_BASE = 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/';
const DEFAULT_GEOX = {
  'geo-ip': GEO_BASE + 'geoip.dat',
  mmdb: GEO_BASE + 'geoip.metadb',
  asn: GEO_BASE + 'GeoLite2-ASN.mmdb',
  'geo-site': GEO_BASE + 'geosite.dat',
};

const BUILTINS = [
  ['DIRECT', 'Direct'], ['REJECT', 'Reject'], ['REJECT-DROP', 'RejectDrop'],
  ['COMPATIBLE', 'Compatible'], ['PASS', 'Pass'], ['PASS-RULE', 'PassRule'],
];

const NODE_TYPES = {
  ss: 'Shadowsocks', ssr: 'ShadowsocksR', snell: 'Snell', socks5: 'Socks5', http: 'Http',
  vmess: 'Vmess', vless: 'Vless', trojan: 'Trojan', hysteria: 'Hysteria', hysteria2: 'Hysteria2',
  wireguard: 'WireGuard', tuic: 'Tuic', ssh: 'Ssh', mieru: 'Mieru', direct: 'Direct', dns: 'Dns',
  reject: 'Reject', anytls: 'AnyTLS', sudoku: 'Sudoku', masque: 'Masque', trusttunnel: 'TrustTunnel',
  openvpn: 'OpenVPN', tailscale: 'Tailscale', 'gost-relay': 'GostRelay', rematch: 'Rematch',
};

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
    if (typeof v === 'number') return Number.isInteger(v) && !/[.eE]/.test(node.source ?? String(v)) ? '!!int' : '!!float';
    return '!!str';
  }
  return '!!str';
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

  // A key written twice is an error for the engine, not "last one wins".
  const dupes = [];
  YAML.visit(doc, {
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

function portOf(v) {
  if (Number.isInteger(v)) return v;
  if (typeof v === 'string' && /^\+?\d+$/.test(v.trim())) return Number(v.trim());
  return 0;
}

function parseProxies(list) {
  const out = [];
  const names = new Set(BUILTINS.map(([n]) => n));
  (list || []).forEach((p, i) => {
    if (!p || typeof p !== 'object' || Array.isArray(p)) throw new ProfileError(`proxy ${i}: missing type`);
    if (p.type === undefined || p.type === null) throw new ProfileError(`proxy ${i}: missing type`);
    const type = String(p.type);
    if (!NODE_TYPES[type]) throw new ProfileError(`proxy ${i}: unsupport proxy type: ${type}`);
    if (p.name === undefined || p.name === null || p.name === '') throw new ProfileError(`proxy ${i}: missing name`);
    const name = String(p.name);
    if (names.has(name)) throw new ProfileError(`proxy ${name} is the duplicate name`);
    names.add(name);
    let port = portOf(p.port);
    if (!port && p.ports) port = portOf(String(p.ports).split(/[,-]/)[0]);
    out.push({
      name, kind: type, type: NODE_TYPES[type], server: str(p.server), port,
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

function geoFileIn(home, names) {
  let entries = [];
  try {
    entries = fs.readdirSync(home);
  } catch {
    return null;
  }
  for (const want of names) {
    const hit = entries.find((e) => e.toLowerCase() === want.toLowerCase());
    if (hit) return hit;
  }
  return null;
}

// The stand-in never downloads geo data: a rule that needs a database works only when the
// file is already in the home directory (or STANDIN_ENGINE_GEO=ok pretends it was fetched).
function geoCheck(need, home, raw) {
  if (process.env.STANDIN_ENGINE_GEO === 'ok') return null;
  const geox = { ...DEFAULT_GEOX, ...(raw['geox-url'] || {}) };
  const offline = (url) => `Get "${url}": stand-in engine does not download (put the file in the home directory)`;
  if (need === 'ip') {
    if (raw['geodata-mode'] === true) {
      return geoFileIn(home, ['GeoIP.dat']) ? null : `can't initial GeoIP: can't download GeoIP.dat: ${offline(geox['geo-ip'])}`;
    }
    return geoFileIn(home, ['Country.mmdb', 'geoip.db', 'geoip.metadb']) ? null : `can't download MMDB: ${offline(geox.mmdb)}`;
  }
  if (need === 'site') {
    return geoFileIn(home, ['GeoSite.dat']) ? null : `can't initial GeoSite: can't download GeoSite.dat: ${offline(geox['geo-site'])}`;
  }
  return geoFileIn(home, ['ASN.mmdb']) ? null : `can't download ASN.mmdb: ${offline(geox.asn)}`;
}

function parseRules(list, targets, ruleProviders, home, raw) {
  const providerNames = new Set(ruleProviders.map((p) => p.name));
  const subRules = new Set(Object.keys(raw['sub-rules'] || {}));
  return (list || []).map((line, i) => {
    const text = str(line);
    const fail = (m) => new ProfileError(`rules[${i}] [${text}] error: ${m}`);
    const f = text.split(',').map((s) => s.trim());
    const type = f[0].toUpperCase();
    let payload = '';
    let target;
    let params = [];
    if (type === 'MATCH') {
      if (f.length < 2) throw fail('format invalid');
      target = f[1];
    } else {
      if (f.length < 3) throw fail('format invalid');
      if (LAST_FIELD_TARGET.has(type)) {
        target = f[f.length - 1];
        payload = f.slice(1, -1).join(',');
      } else {
        payload = f[1];
        target = f[2];
        params = f.slice(3);
      }
    }
    if (type === 'SUB-RULE') {
      if (!subRules.has(target)) throw fail(`sub-rule [${target}] not found`);
    } else if (!targets.has(target)) {
      throw fail(`proxy [${target}] not found`);
    }
    if (!RULE_TYPES.has(type)) throw fail(`unsupported rule type: ${f[0]}`);
    if (type === 'RULE-SET' && !providerNames.has(payload)) throw fail(`rule set [${payload}] not found`);
    let need = null;
    if ((type === 'GEOIP' && payload.toUpperCase() !== 'LAN') || type === 'SRC-GEOIP') need = 'ip';
    else if (type === 'GEOSITE') need = 'site';
    else if (type === 'IP-ASN' || type === 'SRC-IP-ASN') need = 'asn';
    if (need) {
      const err = geoCheck(need, home, raw);
      if (err) throw fail(err);
    }
    return { type, payload, target, params, line: text };
  });
}

// Parses profile text. ctx: { home, source } where source names the file for messages.
function parseProfile(text, ctx) {
  if (text.length === 0) throw new ProfileError(`configuration file ${ctx.source} is empty`);
  const { doc, lineOf } = parseYaml(text);
  checkTopLevelTypes(doc, lineOf);
  const raw = doc.toJS({ maxAliasCount: -1 }) || {};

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
    throw new ProfileError('parse proxy provider default error: provider name "default" is reserved');
  }
  const groups = parseGroups(raw['proxy-groups'], proxies, proxyProviders);
  const ruleProviders = parseProviders(raw['rule-providers'], home, 'rule');
  const targets = new Set([...BUILTINS.map(([n]) => n), ...proxies.map((p) => p.name), ...groups.map((g) => g.name), 'GLOBAL']);
  const rules = parseRules(raw.rules, targets, ruleProviders, home, raw);

  const dns = raw.dns || {};
  if (Array.isArray(dns.fallback) && dns.fallback.length && (dns['fallback-filter'] || {}).geoip !== false) {
    const err = geoCheck('ip', home, raw);
    if (err) throw new ProfileError(err);
  }

  const cors = raw['external-controller-cors'] || {};
  return {
    general: {
      port: int(raw.port), socksPort: int(raw['socks-port']), redirPort: int(raw['redir-port']),
      tproxyPort: int(raw['tproxy-port']), mixedPort: int(raw['mixed-port']),
      allowLan: bool(raw['allow-lan'], false), bindAddress: str(raw['bind-address'], '*'),
      mode, logLevel, ipv6: bool(raw.ipv6, true), unifiedDelay: bool(raw['unified-delay'], false),
      interfaceName: str(raw['interface-name']), routingMark: int(raw['routing-mark']),
      geoxUrl: { ...DEFAULT_GEOX, ...(raw['geox-url'] || {}) },
      geoAutoUpdate: bool(raw['geo-auto-update'], false), geoUpdateInterval: int(raw['geo-update-interval'], 24),
      geodataMode: bool(raw['geodata-mode'], false), geodataLoader: str(raw['geodata-loader'], 'memconservative'),
      geositeMatcher: str(raw['geosite-matcher'], 'succinct'), tcpConcurrent: bool(raw['tcp-concurrent'], false),
      findProcessMode: str(raw['find-process-mode'], 'strict'), sniffing: !!(raw.sniffer && raw.sniffer.enable),
      globalUa: str(raw['global-ua'], ''), etagSupport: bool(raw['etag-support'], true),
      keepAliveIdle: int(raw['keep-alive-idle']), keepAliveInterval: int(raw['keep-alive-interval']),
      disableKeepAlive: bool(raw['disable-keep-alive'], false),
      authentication: Array.isArray(raw.authentication) ? raw.authentication.map((a) => String(a).split(':')[0]) : null,
      skipAuthPrefixes: Array.isArray(raw['skip-auth-prefixes']) ? raw['skip-auth-prefixes'] : ['127.0.0.1/8', '::1/128'],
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
    proxies, groups, proxyProviders, ruleProviders, rules,
  };
}

module.exports = {
  parseProfile, ProfileError, checkSafePath, nameFilter,
  BUILTINS, NODE_TYPES, DEFAULT_TEST_URL, MODES, LOG_LEVELS,
};
