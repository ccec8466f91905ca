'use strict';
// The proxy table behind /proxies, /group and /providers: nodes, groups, built-ins, GLOBAL,
// selections (kept in cache.db like the engine's), delay tests and rule matching.

const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const crypto = require('node:crypto');
const YAML = require('yaml');
const log = require('./log');
const { goTime, resolveTarget } = require('./util');
const { BUILTINS, DEFAULT_TEST_URL, nameFilter, parseProfile } = require('./profile');
const { fetchLoopback } = require('./fetch');

const HISTORY_LEN = 10;
const ZERO_TIME = '0001-01-01T00:00:00Z';

function newEntry(name, type, extra = {}) {
  return {
    name, type, id: crypto.randomUUID(), alive: true, history: [], extra: {},
    udp: false, uot: false, xudp: false, tfo: false, mptcp: false, smux: false,
    iface: '', routingMark: 0, dialerProxy: '', providerName: '', ...extra,
  };
}

class Cache {
  constructor(home, enabled) {
    this.file = path.join(home, 'cache.db');
    this.enabled = enabled;
    this.data = { selected: {} };
    if (!enabled) return;
    try {
      const d = JSON.parse(fs.readFileSync(this.file, 'utf8'));
      if (d && typeof d.selected === 'object') this.data = d;
    } catch {
      // Missing or foreign cache: start without stored selections.
    }
  }

  selected(group) {
    return this.enabled ? this.data.selected[group] : undefined;
  }

  store(group, member) {
    if (!this.enabled) return;
    this.data.selected[group] = member;
    try {
      fs.writeFileSync(this.file, JSON.stringify(this.data));
    } catch (e) {
      log.warn(`[CacheFile] write cache to ${this.file} failed: ${e.message}`);
    }
  }
}

class Registry {
  constructor(cfg, home) {
    this.cfg = cfg;
    this.home = home;
    this.cache = new Cache(home, cfg.storeSelected);
    this.entries = new Map();
    this.profileNodes = [];
    this.groups = [];
    this.providers = new Map();
    this.ruleProviders = new Map();

    for (const [name, type] of BUILTINS) {
      this.entries.set(name, newEntry(name, type, { kind: 'builtin', udp: type !== 'Compatible' }));
    }
    for (const p of cfg.proxies) this.addNode(p, '');
    for (const g of cfg.groups) {
      const grp = {
        ...newEntry(g.name, g.type), id: undefined, kind: 'group', def: g,
        selected: g.defaultSelected || undefined, fixed: '',
      };
      const stored = this.cache.selected(g.name);
      if (stored !== undefined) {
        if (g.type === 'Selector') grp.selected = stored;
        else if (g.type !== 'LoadBalance') grp.fixed = stored;
      }
      this.entries.set(g.name, grp);
      this.groups.push(grp);
    }
    if (!this.entries.has('GLOBAL')) {
      const members = ['DIRECT', 'REJECT', ...cfg.proxies.map((p) => p.name), ...cfg.groups.map((g) => g.name)];
      const def = {
        name: 'GLOBAL', type: 'Selector', members, use: [], includeProxies: false, keep: () => true,
        url: '', expectedStatus: '*', hidden: false, icon: '',
      };
      const grp = { ...newEntry('GLOBAL', 'Selector'), id: undefined, kind: 'group', def, selected: this.cache.selected('GLOBAL'), fixed: '' };
      this.entries.set('GLOBAL', grp);
      this.globalGroup = grp;
    }

    for (const p of cfg.proxyProviders) {
      this.providers.set(p.name, { ...p, type: 'Proxy', nodes: [], updatedAt: ZERO_TIME, subscriptionInfo: undefined });
    }
    for (const p of cfg.ruleProviders) {
      this.ruleProviders.set(p.name, { ...p, ruleCount: p.vehicle === 'inline' ? p.payload.length : 0, updatedAt: ZERO_TIME });
    }
    this.rules = cfg.rules.map((r) => ({ ...r, test: compileRule(r) }));
  }

  addNode(p, providerName) {
    if (this.entries.has(p.name)) return null;
    const e = newEntry(p.name, p.type, {
      kind: 'node', server: p.server, port: p.port, nodeKind: p.kind, udp: p.udp, uot: p.uot, xudp: p.xudp,
      tfo: p.tfo, mptcp: p.mptcp, smux: p.smux, iface: p.iface, routingMark: p.routingMark,
      dialerProxy: p.dialerProxy, providerName,
    });
    this.entries.set(p.name, e);
    if (!providerName) this.profileNodes.push(e);
    return e;
  }

  get(name) {
    return this.entries.get(name);
  }

  members(group) {
    const def = group.def;
    const names = [...def.members];
    const keep = def.keep || (() => true);
    if (def.includeProxies) {
      for (const n of this.profileNodes) if (keep(n.name) && !names.includes(n.name)) names.push(n.name);
    }
    for (const u of def.use || []) {
      const prov = this.providers.get(u);
      if (!prov) continue;
      const pk = nameFilter(prov.filter, prov.excludeFilter);
      for (const n of prov.nodes) if (pk(n.name) && keep(n.name) && !names.includes(n.name)) names.push(n.name);
    }
    return names;
  }

  lastDelay(e) {
    const h = e && e.history;
    return h && h.length ? h[h.length - 1].delay : 0;
  }

  now(group) {
    const all = this.members(group);
    if (!all.length) return '';
    const t = group.type;
    if (t === 'Selector') return all.includes(group.selected) ? group.selected : all[0];
    if (group.fixed && all.includes(group.fixed)) return group.fixed;
    if (t === 'URLTest') {
      let best = null;
      for (const n of all) {
        const e = this.get(n);
        const d = this.lastDelay(e);
        if (e && e.alive && d > 0 && (!best || d < best.d)) best = { n, d };
      }
      return best ? best.n : all[0];
    }
    const alive = all.find((n) => this.get(n) && this.get(n).alive);
    return alive || all[0];
  }

  // Follows group choices down to the entry that would carry a connection.
  route(entry, chain = []) {
    chain.unshift(entry.name);
    if (entry.kind !== 'group' || chain.length > 64) return { leaf: entry, chain };
    const next = this.get(this.now(entry));
    if (!next) return { leaf: this.get('REJECT'), chain };
    return this.route(next, chain);
  }

  select(groupName, member) {
    const g = this.get(groupName);
    if (!g || g.kind !== 'group' || g.type === 'LoadBalance') return 'Must be a Selector';
    if (!this.members(g).includes(member)) return 'Selector update error: proxy not exist';
    if (g.type === 'Selector') g.selected = member;
    else g.fixed = member;
    this.cache.store(groupName, member);
    return null;
  }

  unfix(name) {
    const g = this.get(name);
    if (!g || g.kind !== 'group' || (g.type !== 'URLTest' && g.type !== 'Fallback')) return false;
    g.fixed = '';
    return true;
  }

  toJSON(e) {
    const o = {
      name: e.name, type: e.type, alive: e.alive, history: e.history, extra: e.extra,
      udp: e.udp, uot: e.uot, xudp: e.xudp, tfo: e.tfo, mptcp: e.mptcp, smux: e.smux,
      interface: e.iface, 'routing-mark': e.routingMark, 'dialer-proxy': e.dialerProxy,
      'provider-name': e.providerName,
    };
    if (e.kind !== 'group') {
      o.id = e.id;
      return o;
    }
    const def = e.def;
    o.all = this.members(e);
    o.hidden = def.hidden;
    o.icon = def.icon;
    const leaf = this.route(e).leaf;
    o.udp = !!(leaf && leaf.udp);
    if (e.type === 'Selector') {
      o.now = this.now(e);
      o.testUrl = def.url === DEFAULT_TEST_URL ? '' : def.url;
    } else {
      o.testUrl = def.url || DEFAULT_TEST_URL;
      o.expectedStatus = def.expectedStatus;
      if (e.type !== 'LoadBalance') {
        o.now = this.now(e);
        o.fixed = e.fixed;
      }
    }
    return o;
  }

  all() {
    const out = {};
    for (const [n, e] of this.entries) out[n] = this.toJSON(e);
    return out;
  }

  groupList() {
    return [...this.groups, ...(this.globalGroup ? [this.globalGroup] : [])];
  }

  record(e, url, delay) {
    const rec = { time: goTime(), delay };
    e.history = [...e.history, rec].slice(-HISTORY_LEN);
    e.alive = delay > 0;
    const prev = e.extra[url] ? e.extra[url].history : [];
    e.extra = { ...e.extra, [url]: { alive: delay > 0, history: [...prev, rec].slice(-HISTORY_LEN) } };
  }

  // One delay test as the engine's URL test: a real TCP connect to the node, timed.
  // Resolves { delay } or { error: 'timeout' | 'failed' }.
  async urlTest(entry, url, timeoutMs) {
    const started = Date.now();
    const outcome = await this.measure(entry, url, timeoutMs, started);
    this.record(entry, url, outcome.delay || 0);
    return outcome;
  }

  async measure(entry, url, timeoutMs, started) {
    const fault = process.env.STANDIN_ENGINE_DELAY_FAIL;
    if (timeoutMs <= 0) return { error: 'timeout' };
    if (fault === 'timeout') {
      await new Promise((r) => setTimeout(r, timeoutMs));
      return { error: 'timeout' };
    }
    if (fault === 'unreachable') return { error: 'failed' };

    let u;
    try {
      u = new URL(url);
    } catch {
      return { error: 'failed' };
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return { error: 'failed' };

    const { leaf } = this.route(entry);
    let host;
    let port;
    if (leaf.type === 'Direct' || leaf.type === 'Compatible' || leaf.type === 'Pass' || leaf.type === 'PassRule') {
      host = u.hostname;
      port = Number(u.port) || (u.protocol === 'https:' ? 443 : 80);
    } else if (leaf.kind === 'node' && leaf.nodeKind !== 'reject' && leaf.nodeKind !== 'dns') {
      host = leaf.server;
      port = leaf.port;
    } else {
      return { error: 'failed' };
    }
    const target = resolveTarget(host);
    if (!target.ok || !port) {
      log.debug(`[URLTest] ${entry.name}: ${target.error || 'no port'}`);
      return { error: 'failed' };
    }
    return new Promise((resolve) => {
      const left = timeoutMs - (Date.now() - started);
      const sock = net.connect({ host: target.address, port });
      const done = (v) => {
        clearTimeout(timer);
        sock.destroy();
        resolve(v);
      };
      const timer = setTimeout(() => done({ error: 'timeout' }), Math.max(left, 0));
      sock.once('connect', () => done({ delay: Math.min(65535, Math.max(1, Date.now() - started)) }));
      sock.once('error', () => done({ error: 'failed' }));
    });
  }

  // ---- providers ----

  async loadProviders() {
    await Promise.all([...this.providers.values()].map((p) => this.updateProvider(p.name).catch(() => {})));
    await Promise.all([...this.ruleProviders.values()].map((p) => this.updateRuleProvider(p.name).catch(() => {})));
  }

  async readVehicle(p) {
    if (p.vehicle === 'inline') return { text: null };
    if (p.vehicle === 'file') return { text: fs.readFileSync(p.file, 'utf8') };
    try {
      // The engine gives a provider fetch 20 s; a first fetch that fails is not retried.
      const res = await fetchLoopback(p.url, 20000);
      if (res.status < 200 || res.status > 299) throw new Error(`unexpected status ${res.status}`);
      fs.mkdirSync(path.dirname(p.file), { recursive: true });
      fs.writeFileSync(p.file, res.body);
      return { text: res.body.toString('utf8'), headers: res.headers };
    } catch (e) {
      if (fs.existsSync(p.file) && !p.loadedOnce) return { text: fs.readFileSync(p.file, 'utf8') };
      throw e;
    }
  }

  async updateProvider(name) {
    const p = this.providers.get(name);
    try {
      const { text, headers } = await this.readVehicle(p);
      let list = p.payload;
      if (text !== null) list = (YAML.parse(text) || {}).proxies || [];
      const parsed = (await parseProfile(YAML.stringify({ proxies: list }), { home: this.home, source: name })).proxies;
      for (const old of p.nodes) if (old.providerName === name) this.entries.delete(old.name);
      p.nodes = parsed.map((n) => this.addNode(n, name)).filter(Boolean);
      p.updatedAt = goTime();
      p.loadedOnce = true;
      const info = headers && headers['subscription-userinfo'];
      if (info) {
        const kv = Object.fromEntries(String(info).split(';').map((s) => s.trim().split('=')).filter((a) => a.length === 2));
        p.subscriptionInfo = {
          Upload: Number(kv.upload) || 0, Download: Number(kv.download) || 0,
          Total: Number(kv.total) || 0, Expire: Number(kv.expire) || 0,
        };
      }
      log.info(`Start initial provider ${name}`);
    } catch (e) {
      log.error(`[Provider] ${name} pull error: ${e.message}`);
      throw e;
    }
  }

  async updateRuleProvider(name) {
    const p = this.ruleProviders.get(name);
    try {
      const { text } = await this.readVehicle(p);
      if (text !== null) {
        if (p.format === 'text') p.ruleCount = text.split('\n').filter((l) => l.trim() && !l.trim().startsWith('#')).length;
        else if (p.format === 'yaml') p.ruleCount = ((YAML.parse(text) || {}).payload || []).length;
      }
      p.updatedAt = goTime();
      p.loadedOnce = true;
    } catch (e) {
      log.error(`[Provider] ${name} pull error: ${e.message}`);
      throw e;
    }
  }

  providerJSON(p) {
    const o = {
      name: p.name, type: 'Proxy', vehicleType: p.vehicleType, proxies: p.nodes.map((n) => this.toJSON(n)),
      testUrl: p.testUrl, expectedStatus: p.expectedStatus, updatedAt: p.updatedAt,
    };
    if (p.subscriptionInfo) o.subscriptionInfo = p.subscriptionInfo;
    return o;
  }

  // Profile providers plus the implicit ones: one per group listing proxies directly, and "default".
  proxyProviders() {
    const out = {};
    for (const p of this.providers.values()) {
      out[p.name] = this.providerJSON({ ...p, vehicleType: p.vehicle === 'http' ? 'HTTP' : p.vehicle === 'file' ? 'File' : 'Inline' });
    }
    for (const g of this.groups) {
      if (!g.def.members.length) continue;
      out[g.name] = this.providerJSON({
        name: g.name, vehicleType: 'Compatible', nodes: g.def.members.map((m) => this.get(m)),
        testUrl: g.def.url || DEFAULT_TEST_URL, expectedStatus: g.def.expectedStatus, updatedAt: ZERO_TIME,
      });
    }
    out.default = this.providerJSON({
      name: 'default', vehicleType: 'Compatible', nodes: [...this.profileNodes, ...this.groups],
      testUrl: DEFAULT_TEST_URL, expectedStatus: '*', updatedAt: ZERO_TIME,
    });
    return out;
  }

  // Nodes of a provider by name, implicit providers included; null when unknown.
  providerNodes(name) {
    const p = this.proxyProviders()[name];
    return p ? p.proxies.map((x) => this.get(x.name)).filter(Boolean) : null;
  }

  ruleProvidersJSON() {
    const out = {};
    const behavior = { domain: 'Domain', ipcidr: 'IPCIDR', classical: 'Classical' };
    const format = { yaml: 'YamlRule', text: 'TextRule', mrs: 'MrsRule' };
    for (const p of this.ruleProviders.values()) {
      out[p.name] = {
        name: p.name, type: 'Rule', vehicleType: p.vehicle === 'http' ? 'HTTP' : p.vehicle === 'file' ? 'File' : 'Inline',
        behavior: behavior[p.behavior] || 'Classical', format: p.vehicle === 'inline' ? '' : format[p.format] || 'YamlRule',
        ruleCount: p.ruleCount, updatedAt: p.updatedAt,
      };
      if (p.vehicle === 'inline') out[p.name].payload = p.payload.map(String);
    }
    return out;
  }

  // ---- rule matching for connections ----

  match(meta, mode) {
    if (mode === 'direct') return { chain: ['DIRECT'], leaf: this.get('DIRECT'), rule: '', payload: '' };
    if (mode === 'global') {
      const r = this.route(this.get('GLOBAL'));
      return { ...r, rule: '', payload: '' };
    }
    for (const r of this.rules) {
      if (!r.test || !r.test(meta)) continue;
      const target = this.get(r.target);
      if (!target) continue;
      return { ...this.route(target), rule: ruleName(r.type), payload: r.payload };
    }
    return { chain: ['DIRECT'], leaf: this.get('DIRECT'), rule: '', payload: '' };
  }

  rulesJSON() {
    return this.rules.map((r, i) => ({ index: i, type: ruleName(r.type), payload: r.payload, proxy: r.target, size: -1 }));
  }
}

const RULE_NAMES = {
  DOMAIN: 'Domain', 'DOMAIN-SUFFIX': 'DomainSuffix', 'DOMAIN-KEYWORD': 'DomainKeyword', 'DOMAIN-REGEX': 'DomainRegex',
  'DOMAIN-WILDCARD': 'DomainWildcard', GEOSITE: 'GeoSite', GEOIP: 'GeoIP', 'SRC-GEOIP': 'SrcGeoIP', 'IP-ASN': 'IPASN',
  'SRC-IP-ASN': 'SrcIPASN', 'IP-CIDR': 'IPCIDR', 'IP-CIDR6': 'IPCIDR', 'SRC-IP-CIDR': 'SrcIPCIDR', 'IP-SUFFIX': 'IPSuffix',
  'SRC-IP-SUFFIX': 'SrcIPSuffix', 'SRC-PORT': 'SrcPort', 'DST-PORT': 'DstPort', 'IN-PORT': 'InPort', NETWORK: 'Network',
  'IN-TYPE': 'InType', 'RULE-SET': 'RuleSet', AND: 'AND', OR: 'OR', NOT: 'NOT', MATCH: 'Match',
};

function ruleName(t) {
  return RULE_NAMES[t] || t;
}

function cidrList(payload) {
  const [addr, bits] = payload.split('/');
  const bl = new net.BlockList();
  try {
    bl.addSubnet(addr, Number(bits), net.isIPv6(addr) ? 'ipv6' : 'ipv4');
  } catch {
    return null;
  }
  return bl;
}

function portMatcher(payload) {
  const parts = payload.split('/').map((s) => s.trim());
  return (p) => parts.some((s) => {
    const [a, b] = s.split('-').map(Number);
    return b === undefined || Number.isNaN(b) ? p === a : p >= a && p <= b;
  });
}

const LAN = (() => {
  const bl = new net.BlockList();
  for (const c of ['10.0.0.0/8', '172.16.0.0/12', '192.168.0.0/16', '127.0.0.0/8', '169.254.0.0/16']) {
    const [a, b] = c.split('/');
    bl.addSubnet(a, Number(b), 'ipv4');
  }
  bl.addSubnet('::1', 128, 'ipv6');
  bl.addSubnet('fc00::', 7, 'ipv6');
  bl.addSubnet('fe80::', 10, 'ipv6');
  return bl;
})();

function ipIn(bl, ip) {
  if (!bl || !ip || !net.isIP(ip)) return false;
  return bl.check(ip, net.isIPv6(ip) ? 'ipv6' : 'ipv4');
}

// Only rules that can be decided without DNS or system look-ups match; the rest are skipped.
function compileRule(r) {
  const p = r.payload;
  const lower = p.toLowerCase();
  switch (r.type) {
    case 'MATCH': return () => true;
    case 'DOMAIN': return (m) => m.host === lower;
    case 'DOMAIN-SUFFIX': return (m) => !!m.host && (m.host === lower || m.host.endsWith('.' + lower));
    case 'DOMAIN-KEYWORD': return (m) => !!m.host && m.host.includes(lower);
    case 'DOMAIN-REGEX': {
      try {
        const re = new RegExp(p);
        return (m) => !!m.host && re.test(m.host);
      } catch {
        return null;
      }
    }
    case 'IP-CIDR': case 'IP-CIDR6': {
      const bl = cidrList(p);
      return (m) => ipIn(bl, m.dstIp);
    }
    case 'SRC-IP-CIDR': {
      const bl = cidrList(p);
      return (m) => ipIn(bl, m.srcIp);
    }
    case 'GEOIP': return lower === 'lan' ? (m) => ipIn(LAN, m.dstIp) : null;
    case 'DST-PORT': { const f = portMatcher(p); return (m) => f(m.dstPort); }
    case 'SRC-PORT': { const f = portMatcher(p); return (m) => f(m.srcPort); }
    case 'IN-PORT': { const f = portMatcher(p); return (m) => f(m.inPort); }
    case 'NETWORK': return () => lower === 'tcp';
    case 'IN-TYPE': return (m) => p.toUpperCase().split('/').includes(m.inType);
    default: return null;
  }
}

module.exports = { Registry };
