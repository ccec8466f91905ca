'use strict';
// Proxy listeners: mixed-port (HTTP and SOCKS5 on one port), port (HTTP) and socks-port.
// With `authentication` in the profile every client must log in (HTTP 407 / SOCKS5 method 2),
// loopback included, unless `skip-auth-prefixes` covers its address. While the tunnel is
// suspended (providers not loaded yet, a profile being applied) a connection is closed right
// after its handshake. Otherwise it is relayed DIRECT to its target (after rule matching, so
// REJECT rules still reject), logged at info and counted for /traffic and /connections.

const net = require('node:net');
const crypto = require('node:crypto');
const log = require('./log');
const { goTime, resolveTarget, joinHostPort } = require('./util');

const HEAD_LIMIT = 64 * 1024;

// Buffered reads over a socket for the handshakes; detach() hands the socket back paused,
// with whatever was read ahead.
class ByteReader {
  constructor(sock) {
    this.sock = sock;
    this.buf = Buffer.alloc(0);
    this.waiter = null;
    this.ended = false;
    this.onData = (c) => {
      this.buf = Buffer.concat([this.buf, c]);
      this.wake();
    };
    this.onEnd = () => {
      this.ended = true;
      this.wake();
    };
    sock.on('data', this.onData);
    sock.on('end', this.onEnd);
    sock.on('close', this.onEnd);
  }

  wake() {
    const w = this.waiter;
    this.waiter = null;
    if (w) w();
  }

  async until(pred) {
    for (;;) {
      const r = pred(this.buf);
      if (r !== null) return r;
      if (this.ended) throw new Error('connection closed during handshake');
      await new Promise((res) => { this.waiter = res; });
    }
  }

  async read(n) {
    await this.until((b) => (b.length >= n ? true : null));
    const out = this.buf.subarray(0, n);
    this.buf = this.buf.subarray(n);
    return out;
  }

  async peek() {
    await this.until((b) => (b.length >= 1 ? true : null));
    return this.buf[0];
  }

  async head() {
    const end = await this.until((b) => {
      const i = b.indexOf('\r\n\r\n');
      if (i >= 0) return i;
      if (b.length > HEAD_LIMIT) throw new Error('request header too large');
      return null;
    });
    const h = this.buf.subarray(0, end).toString('latin1');
    this.buf = this.buf.subarray(end + 4);
    return h;
  }

  detach() {
    this.sock.pause();
    this.sock.off('data', this.onData);
    this.sock.off('end', this.onEnd);
    this.sock.off('close', this.onEnd);
    return this.buf;
  }
}

class Inbound {
  constructor(engine) {
    this.engine = engine;
    this.listeners = { mixed: null, http: null, socks: null };
    this.active = new Map();
    this.closedUp = 0;
    this.closedDown = 0;
  }

  totals() {
    let up = this.closedUp;
    let down = this.closedDown;
    for (const c of this.active.values()) {
      up += c.upstream.bytesWritten;
      down += c.upstream.bytesRead;
    }
    return { up, down };
  }

  ports() {
    const p = (l) => (l ? l.port : 0);
    return { mixed: p(this.listeners.mixed), http: p(this.listeners.http), socks: p(this.listeners.socks) };
  }

  // Re-creates listeners whose address changed; a listener at the same address is kept.
  async apply(want) {
    const host = want.allowLan ? (want.bindAddress === '*' || !want.bindAddress ? '0.0.0.0' : want.bindAddress) : '127.0.0.1';
    const offset = Number(process.env.STANDIN_ENGINE_MIXED_PORT_OFFSET || 0) || 0;
    const mixedPort = want.mixed > 0 ? Math.min(65535, want.mixed + offset) : 0;
    await Promise.all([
      this.applyOne('mixed', mixedPort, host),
      this.applyOne('http', want.http, host),
      this.applyOne('socks', want.socks, host),
    ]);
  }

  async applyOne(kind, port, host) {
    const cur = this.listeners[kind];
    if (cur && cur.port === port && cur.host === host) return;
    if (cur) {
      this.listeners[kind] = null;
      await new Promise((r) => cur.server.close(() => r()));
    }
    if (!port) return;
    const label = { mixed: 'Mixed(http+socks)', http: 'HTTP', socks: 'SOCKS' }[kind];
    const server = net.createServer({ allowHalfOpen: true }, (sock) => this.accept(sock, kind, port));
    const ok = await new Promise((resolve) => {
      server.once('error', (e) => {
        const reason = e.code === 'EADDRINUSE' ? 'bind: address already in use' : e.message;
        log.error(`Start ${label} server error: listen tcp ${joinHostPort(host, port)}: ${reason}`);
        resolve(false);
      });
      server.listen({ port, host }, () => resolve(true));
    });
    if (!ok) return;
    this.listeners[kind] = { server, port, host };
    log.info(`${label} proxy listening at: ${joinHostPort(host, port)}`);
  }

  async closeAll() {
    for (const kind of Object.keys(this.listeners)) await this.applyOne(kind, 0, '');
  }

  // Whether a client at `ip` must authenticate: the profile has users and no
  // skip-auth-prefixes entry covers the address (there is no loopback exemption).
  authRequired(ip) {
    if (!this.engine.users.length) return false;
    const prefixes = this.engine.general.skipAuthPrefixes || [];
    if (this.skipCache?.prefixes !== prefixes) {
      const bl = new net.BlockList();
      for (const p of prefixes) {
        const [addr, bits] = p.split('/');
        try {
          bl.addSubnet(addr, Number(bits), net.isIPv6(addr) ? 'ipv6' : 'ipv4');
        } catch {
          // Checked when the profile was read.
        }
      }
      this.skipCache = { prefixes, bl };
    }
    const plain = ip.replace(/^::ffff:/, '');
    return !(net.isIP(plain) && this.skipCache.bl.check(plain, net.isIPv6(plain) ? 'ipv6' : 'ipv4'));
  }

  verify(user, pass) {
    return this.engine.users.some((u) => u.user === user && u.pass === pass);
  }

  async accept(sock, kind, inPort) {
    sock.on('error', () => {});
    sock.setTimeout(60000, () => sock.destroy());
    const rd = new ByteReader(sock);
    const auth = this.authRequired(sock.remoteAddress || '');
    try {
      const first = await rd.peek();
      if (first === 5 && kind !== 'http') await this.socks5(sock, rd, inPort, auth);
      else if (first !== 5 && first !== 4 && kind !== 'socks') await this.httpProxy(sock, rd, inPort, auth);
      else sock.destroy();
    } catch {
      sock.destroy();
    }
  }

  async socks5(sock, rd, inPort, auth) {
    const [, n] = await rd.read(2);
    const methods = await rd.read(n);
    if (auth) {
      // As the engine: username/password (method 2) is chosen whatever the client offered.
      sock.write(Buffer.from([5, 2]));
      const [ver, ulen] = await rd.read(2);
      const user = (await rd.read(ulen)).toString('utf8');
      const [plen] = await rd.read(1);
      const pass = (await rd.read(plen)).toString('utf8');
      if (ver !== 1 || !this.verify(user, pass)) {
        sock.end(Buffer.from([1, 1]));
        return;
      }
      sock.write(Buffer.from([1, 0]));
    } else {
      if (!methods.includes(0)) {
        sock.end(Buffer.from([5, 0xff]));
        return;
      }
      sock.write(Buffer.from([5, 0]));
    }
    const [ver, cmd, , atyp] = await rd.read(4);
    let host;
    if (atyp === 1) host = [...(await rd.read(4))].join('.');
    else if (atyp === 3) host = (await rd.read((await rd.read(1))[0])).toString('latin1');
    else if (atyp === 4) {
      const b = await rd.read(16);
      host = Array.from({ length: 8 }, (_, i) => b.readUInt16BE(i * 2).toString(16)).join(':');
      host = net.isIPv6(host) ? new URL(`http://[${host}]/`).hostname.replace(/^\[|\]$/g, '') : host;
    } else {
      sock.end(Buffer.from([5, 8, 0, 1, 0, 0, 0, 0, 0, 0]));
      return;
    }
    const port = (await rd.read(2)).readUInt16BE(0);
    if (ver !== 5 || cmd !== 1) {
      sock.end(Buffer.from([5, 7, 0, 1, 0, 0, 0, 0, 0, 0]));
      return;
    }
    // Like the engine, the reply goes out before the target is dialled.
    sock.write(Buffer.from([5, 0, 0, 1, 0, 0, 0, 0, 0, 0]));
    this.relay(sock, rd.detach(), { host, port, inType: 'SOCKS5', inPort, fail: () => sock.destroy() });
  }

  async httpProxy(sock, rd, inPort, auth) {
    const head = await rd.head();
    const [reqLine, ...lines] = head.split('\r\n');
    const m = /^(\S+) (\S+) (HTTP\/\d\.\d)$/.exec(reqLine);
    const bad = (code, text, extra = '') => sock.end(`HTTP/1.1 ${code} ${text}\r\n${extra}Connection: close\r\nContent-Length: 0\r\n\r\n`);
    if (!m) return bad(400, 'Bad Request');
    const [, method, target] = m;
    if (auth) {
      const header = lines.find((l) => /^proxy-authorization\s*:/i.test(l));
      const cred = header && /^Basic\s+(\S+)$/i.exec(header.slice(header.indexOf(':') + 1).trim());
      const plain = cred ? Buffer.from(cred[1], 'base64').toString('utf8') : '';
      const colon = plain.indexOf(':');
      if (colon < 0 || !this.verify(plain.slice(0, colon), plain.slice(colon + 1))) {
        return bad(407, 'Proxy Authentication Required', 'Proxy-Authenticate: Basic\r\n');
      }
    }
    if (method === 'CONNECT') {
      const hp = /^(\[[^\]]+\]|[^:]+):(\d+)$/.exec(target);
      if (!hp) return bad(400, 'Bad Request');
      sock.write('HTTP/1.1 200 Connection established\r\n\r\n');
      return this.relay(sock, rd.detach(), {
        host: hp[1].replace(/^\[|\]$/g, ''), port: Number(hp[2]), inType: 'HTTPS', inPort, fail: () => sock.destroy(),
      });
    }
    let u;
    try {
      u = new URL(target);
    } catch {
      return bad(400, 'Bad Request');
    }
    if (u.protocol !== 'http:') return bad(400, 'Bad Request');
    // One request per upstream connection: asking both sides to close keeps the relay a plain
    // byte pipe that needs no message framing.
    const hop = new Set(['connection', 'proxy-connection', 'keep-alive', 'proxy-authorization', 'proxy-authenticate', 'te', 'trailer', 'upgrade']);
    const kept = lines.filter((l) => !hop.has(l.slice(0, l.indexOf(':')).trim().toLowerCase()));
    if (!kept.some((l) => /^host\s*:/i.test(l))) kept.unshift(`Host: ${u.host}`);
    const out = `${method} ${u.pathname}${u.search} HTTP/1.1\r\n${[...kept, 'Connection: close'].join('\r\n')}\r\n\r\n`;
    const rest = rd.detach();
    return this.relay(sock, Buffer.concat([Buffer.from(out, 'latin1'), rest]), {
      host: u.hostname.replace(/^\[|\]$/g, ''), port: Number(u.port) || 80, inType: 'HTTP', inPort,
      fail: () => bad(502, 'Bad Gateway'),
    });
  }

  relay(client, initial, { host, port, inType, inPort, fail }) {
    // A suspended tunnel closes the connection at once (plain HTTP sees 502).
    if (!this.engine.tunnelOpen) {
      log.debug(`[TCP] ${joinHostPort(host, port)}: tunnel not running yet, connection closed`);
      fail();
      return;
    }
    const reg = this.engine.registry;
    const isIp = net.isIP(host) !== 0;
    const meta = {
      host: isIp ? '' : host.toLowerCase(), dstIp: isIp ? host : '', dstPort: port,
      srcIp: (client.remoteAddress || '').replace(/^::ffff:/, ''), srcPort: client.remotePort, inPort, inType,
    };
    const src = joinHostPort(meta.srcIp, meta.srcPort);
    const dst = joinHostPort(host, port);
    const m = reg.match(meta, this.engine.general.mode);
    const chainText = m.chain.length > 1 ? `${m.chain[m.chain.length - 1]}[${m.chain[0]}]` : m.chain[0];
    const ruleText = m.rule ? (m.payload ? `${m.rule}(${m.payload})` : m.rule) : '';
    const matched = ruleText ? `match ${ruleText} using ${chainText}`
      : this.engine.general.mode === 'global' ? 'using GLOBAL' : 'using DIRECT';
    const leafType = m.leaf ? m.leaf.type : 'Reject';
    const dialFail = (why) => {
      log.warn(`[TCP] dial ${chainText} (match ${m.rule || 'None'}/${m.payload}) ${src} --> ${dst} error: ${why}`);
      fail();
    };
    if (leafType === 'Reject' || leafType === 'RejectDrop' || leafType === 'Dns') {
      log.info(`[TCP] ${src} --> ${dst} ${matched}`);
      fail();
      return;
    }
    const target = resolveTarget(host);
    if (!target.ok) {
      dialFail(target.error);
      return;
    }
    client.setTimeout(0);
    const upstream = net.connect({ host: target.address, port, allowHalfOpen: true });
    const conn = {
      id: crypto.randomUUID(), upstream, client, start: goTime(), chains: m.chain, rule: m.rule || '',
      rulePayload: m.payload || '', meta: { ...meta, host, remote: '' },
    };
    let open = false;
    const finish = () => {
      if (!this.active.has(conn.id)) return;
      this.active.delete(conn.id);
      this.closedUp += upstream.bytesWritten;
      this.closedDown += upstream.bytesRead;
    };
    upstream.once('connect', () => {
      open = true;
      conn.meta.remote = upstream.remoteAddress;
      this.active.set(conn.id, conn);
      log.info(`[TCP] ${src} --> ${dst} ${matched}`);
      if (initial.length) upstream.write(initial);
      client.pipe(upstream);
      upstream.pipe(client);
    });
    upstream.on('error', (e) => {
      if (!open) dialFail(`connect ${e.code || e.message}`);
      client.destroy();
    });
    client.on('error', () => upstream.destroy());
    // The pipes carry half-closes across; a full close on either side ends both.
    upstream.on('close', () => {
      finish();
      if (!open) client.destroy();
    });
    client.on('close', () => upstream.destroy());
  }

  closeConnection(id) {
    const c = this.active.get(id);
    if (!c) return;
    c.client.destroy();
    c.upstream.destroy();
  }

  closeConnections() {
    for (const id of [...this.active.keys()]) this.closeConnection(id);
  }

  snapshot() {
    const t = this.totals();
    const list = [...this.active.values()].map((c) => ({
      id: c.id,
      metadata: {
        network: 'tcp', type: c.meta.inType, sourceIP: c.meta.srcIp, destinationIP: c.meta.dstIp || c.meta.remote,
        sourcePort: String(c.meta.srcPort), destinationPort: String(c.meta.dstPort), inboundIP: '127.0.0.1',
        inboundPort: String(c.meta.inPort), inboundName: 'DEFAULT-MIXED', inboundUser: '', host: c.meta.host && net.isIP(c.meta.host) ? '' : c.meta.host,
        dnsMode: 'normal', uid: 0, process: '', processPath: '', specialProxy: '', specialRules: '',
        remoteDestination: c.meta.remote, dscp: 0, sniffHost: '',
      },
      upload: c.upstream.bytesWritten, download: c.upstream.bytesRead, start: c.start,
      chains: c.chains, providerChains: c.chains.map(() => ''), rule: c.rule, rulePayload: c.rulePayload,
    }));
    return { downloadTotal: t.down, uploadTotal: t.up, connections: list.length ? list : null, memory: 0 };
  }
}

module.exports = { Inbound };
