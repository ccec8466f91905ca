'use strict';
// HTTP(S) GET for provider downloads, restricted to loopback targets like every other dial.

const http = require('node:http');
const https = require('node:https');
const { resolveTarget } = require('./util');

function fetchLoopback(url, timeoutMs) {
  return new Promise((resolve, reject) => {
    let u;
    try {
      u = new URL(url);
    } catch {
      reject(new Error(`invalid url ${url}`));
      return;
    }
    const target = resolveTarget(u.hostname);
    if (!target.ok) {
      reject(new Error(target.error));
      return;
    }
    const mod = u.protocol === 'https:' ? https : u.protocol === 'http:' ? http : null;
    if (!mod) {
      reject(new Error(`unsupported scheme ${u.protocol}`));
      return;
    }
    const family = target.address.includes(':') ? 6 : 4;
    const lookup = (_h, o, cb) => (o && o.all ? cb(null, [{ address: target.address, family }]) : cb(null, target.address, family));
    const req = mod.get(url, { lookup, timeout: timeoutMs }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error(`Get "${url}": context deadline exceeded`)));
    req.on('error', reject);
  });
}

module.exports = { fetchLoopback };
