'use strict';
// Node listeners and the subscription document (Clash YAML or base64 share links).

const net = require('node:net');

const NODE_HOST = '127.0.0.1';
const SELECT_GROUP = '🚀 节点选择';
const AUTO_GROUP = '♻️ 自动选择';

// Each reachable server gets a TCP listener that accepts and holds connections
// (delay tests only need a handshake); the others get a port that was bound and
// released again, so connecting to it is refused.
async function startNodeListeners(servers) {
  const ports = {};
  const listeners = [];
  const sockets = new Set();
  for (const s of servers) {
    const srv = net.createServer((sock) => {
      sockets.add(sock);
      sock.on('error', () => {});
      sock.on('close', () => sockets.delete(sock));
      sock.resume();
      sock.setTimeout(30000, () => sock.destroy());
    });
    await new Promise((resolve, reject) => srv.once('error', reject).listen(0, NODE_HOST, resolve));
    ports[s.id] = srv.address().port;
    if (s.reachable) listeners.push(srv);
    else await new Promise((r) => srv.close(r));
  }
  return {
    ports,
    async close() {
      for (const sock of sockets) sock.destroy();
      await Promise.all(listeners.map((l) => new Promise((r) => l.close(r))));
    },
  };
}

function subscribeUrl(ctx, user) {
  return `${ctx.base}/api/v1/client/subscribe?token=${user.token}`;
}

// --- YAML -----------------------------------------------------------------

const PLAIN_RE = /^[A-Za-z_/][A-Za-z0-9_./-]*$/;
const YAML_WORDS = /^(true|false|yes|no|on|off|null|y|n|~)$/i;

function scalar(v) {
  if (typeof v === 'number' || typeof v === 'boolean') return String(v);
  const s = String(v);
  if (PLAIN_RE.test(s) && !YAML_WORDS.test(s)) return s;
  return `'${s.replaceAll("'", "''")}'`;
}

function flow(v) {
  if (Array.isArray(v)) return `[${v.map(flow).join(', ')}]`;
  if (v && typeof v === 'object') return `{ ${Object.entries(v).map(([k, x]) => `${k}: ${flow(x)}`).join(', ')} }`;
  return scalar(v);
}

function proxyEntry(server, user, port) {
  const base = { name: server.name };
  switch (server.type) {
    case 'shadowsocks':
      return { ...base, type: 'ss', server: NODE_HOST, port, cipher: 'aes-128-gcm', password: user.uuid, udp: true };
    case 'vmess':
      return { ...base, type: 'vmess', server: NODE_HOST, port, uuid: user.uuid, alterId: 0, cipher: 'auto', udp: true, network: 'tcp' };
    case 'trojan':
      return { ...base, type: 'trojan', server: NODE_HOST, port, password: user.uuid, sni: `node${server.id}.norvelvpn.example`,
        'skip-cert-verify': true, udp: true };
    default:
      throw new Error(`no subscription form for ${server.type}`);
  }
}

const FALLBACK_GROUP = '🔯 故障转移';

// The stock panel's default template adds a DNS section whose fallback filter needs the
// engine's GeoIP database, a GEOIP,CN rule and a fallback group; the operator's panel does not.
function clashYaml(nodes, base, { stock = false } = {}) {
  const names = nodes.map((n) => n.name);
  const main = stock ? [AUTO_GROUP, FALLBACK_GROUP, ...names, 'DIRECT'] : [AUTO_GROUP, ...names, 'DIRECT'];
  const groups = [
    { name: SELECT_GROUP, type: 'select', proxies: main },
    { name: AUTO_GROUP, type: 'url-test', url: `${base}/generate_204`, interval: 300, tolerance: 50, proxies: names },
  ];
  if (stock) {
    groups.push({ name: FALLBACK_GROUP, type: 'fallback', url: `${base}/generate_204`, interval: 300, proxies: names });
  }
  const rules = [
    'DOMAIN-SUFFIX,local,DIRECT',
    'IP-CIDR,127.0.0.0/8,DIRECT,no-resolve',
    'IP-CIDR,10.0.0.0/8,DIRECT,no-resolve',
    'IP-CIDR,192.168.0.0/16,DIRECT,no-resolve',
    'DOMAIN-KEYWORD,norvelvpn,DIRECT',
    'DOMAIN-SUFFIX,cn,DIRECT',
    ...(stock ? ['GEOIP,CN,DIRECT'] : []),
    `MATCH,${SELECT_GROUP}`,
  ];
  // Loopback resolvers only: nothing a test runs may reach past this machine.
  const dns = stock ? [
    'dns:',
    '  enable: true',
    '  ipv6: false',
    '  enhanced-mode: fake-ip',
    '  fake-ip-range: 198.18.0.1/16',
    '  default-nameserver: [127.0.0.1]',
    "  nameserver: ['https://127.0.0.1:9/dns-query']",
    "  fallback: ['tls://127.0.0.1:9']",
    '  fallback-filter: {geoip: true, geoip-code: CN, ipcidr: [240.0.0.0/4]}',
  ] : [];
  return [
    'mixed-port: 7890',
    'allow-lan: false',
    'mode: rule',
    'log-level: info',
    'external-controller: 127.0.0.1:9090',
    'unified-delay: true',
    ...dns,
    'proxies:',
    ...nodes.map((n) => `  - ${flow(n)}`),
    'proxy-groups:',
    ...groups.map((g) => `  - ${flow(g)}`),
    'rules:',
    ...rules.map((r) => `  - ${scalar(r)}`),
    '',
  ].join('\n');
}

// --- share links ------------------------------------------------------------

const b64 = (s) => Buffer.from(s, 'utf8').toString('base64');

function shareLink(n) {
  const tag = encodeURIComponent(n.name);
  switch (n.type) {
    case 'ss':
      return `ss://${b64(`${n.cipher}:${n.password}`).replace(/=+$/, '')}@${n.server}:${n.port}#${tag}`;
    case 'vmess':
      return `vmess://${b64(JSON.stringify({ v: '2', ps: n.name, add: n.server, port: String(n.port), id: n.uuid, aid: '0', net: 'tcp', type: 'none', host: '', path: '', tls: '' }))}`;
    case 'trojan':
      return `trojan://${n.password}@${n.server}:${n.port}?allowInsecure=1&peer=${n.sni}&sni=${n.sni}#${tag}`;
    default:
      return null;
  }
}

// Returns { format, body } for a user agent (or the `flag` override).
function render(state, user, base, agent) {
  const ua = String(agent || '').toLowerCase();
  const nodes = state.usableServers(user).map((s) => proxyEntry(s, user, state.runtime.ports[s.id]));
  if (ua.includes('meta') || ua.includes('clash')) {
    return { format: 'yaml', body: clashYaml(nodes, base, { stock: state.stock }) };
  }
  return { format: 'base64', body: b64(nodes.map(shareLink).filter(Boolean).join('\n')) };
}

module.exports = { startNodeListeners, subscribeUrl, render, clashYaml, NODE_HOST, SELECT_GROUP, AUTO_GROUP };
