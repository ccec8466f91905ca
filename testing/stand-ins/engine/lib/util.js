'use strict';
// Small helpers shared by the engine modules: Go-style JSON and timestamps,
// and the loopback guard that keeps the stand-in off every other network.

const net = require('node:net');

// Go's encoding/json escapes HTML-sensitive characters and the JS line separators;
// clients see the same bytes as from the real engine.
function escapeGo(s) {
  return s.replace(/[<>&\u2028\u2029]/g, (c) => '\\u' + c.charCodeAt(0).toString(16).padStart(4, '0'));
}

function byteOrder(a, b) {
  return Buffer.compare(Buffer.from(a, 'utf8'), Buffer.from(b, 'utf8'));
}

// Maps keyed by name come out sorted by key bytes, like Go maps. Plain JSON.stringify
// would move integer-like keys ("1", "42") to the front.
function encodeSorted(v) {
  if (v === null || v === undefined) return 'null';
  if (Array.isArray(v)) return '[' + v.map(encodeSorted).join(',') + ']';
  if (typeof v === 'object') {
    const keys = Object.keys(v).filter((k) => v[k] !== undefined).sort(byteOrder);
    return '{' + keys.map((k) => JSON.stringify(k) + ':' + encodeSorted(v[k])).join(',') + '}';
  }
  return JSON.stringify(v);
}

function goJson(v, { sorted = true } = {}) {
  return escapeGo(sorted ? encodeSorted(v) : JSON.stringify(v)) + '\n';
}

function pad(n, w = 2) {
  return String(n).padStart(w, '0');
}

function zone(d) {
  const off = -d.getTimezoneOffset();
  if (off === 0) return 'Z';
  const a = Math.abs(off);
  return (off > 0 ? '+' : '-') + pad(Math.floor(a / 60)) + ':' + pad(a % 60);
}

// RFC 3339 with fraction (trailing zeros dropped) and local zone, as Go's RFC3339Nano.
function goTime(d = new Date()) {
  const ms = d.getMilliseconds();
  const frac = ms ? '.' + pad(ms, 3).replace(/0+$/, '') : '';
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}T${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}${frac}${zone(d)}`;
}

function clock(d = new Date()) {
  return `${pad(d.getHours())}:${pad(d.getMinutes())}:${pad(d.getSeconds())}`;
}

function isLoopbackIp(ip) {
  if (net.isIPv4(ip)) return ip.startsWith('127.');
  if (net.isIPv6(ip)) {
    const l = ip.toLowerCase();
    if (l === '::1' || l === '0:0:0:0:0:0:0:1') return true;
    const m = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(l);
    return !!m && m[1].startsWith('127.');
  }
  return false;
}

// Every outgoing dial goes through here. Names are never looked up: only loopback literals
// and "localhost" are dialled unless remote targets are switched on explicitly.
function resolveTarget(host) {
  const h = String(host || '').replace(/^\[|\]$/g, '');
  if (h.toLowerCase() === 'localhost') return { ok: true, address: '127.0.0.1' };
  if (isLoopbackIp(h)) return { ok: true, address: h };
  if (process.env.STANDIN_ENGINE_ALLOW_REMOTE === '1') return { ok: true, address: h };
  return { ok: false, error: `dial ${h}: stand-in engine connects to loopback addresses only` };
}

function splitHostPort(s) {
  const str = String(s);
  if (str.startsWith('[')) {
    const end = str.indexOf(']');
    if (end < 0 || str[end + 1] !== ':') return null;
    return { host: str.slice(1, end), port: str.slice(end + 2) };
  }
  const i = str.lastIndexOf(':');
  if (i < 0) return null;
  return { host: str.slice(0, i), port: str.slice(i + 1) };
}

function joinHostPort(host, port) {
  return host.includes(':') ? `[${host}]:${port}` : `${host}:${port}`;
}

module.exports = { goJson, goTime, clock, isLoopbackIp, resolveTarget, splitHostPort, joinHostPort, byteOrder };
