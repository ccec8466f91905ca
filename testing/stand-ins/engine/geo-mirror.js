#!/usr/bin/env node
'use strict';
// A loopback mirror of the engine's geo databases, for tests: serves the four placeholder files
// (see lib/geo.js) at /<file name>.
//
//   node geo-mirror.js --port 0 [--pace-ms N] [--fail] [--size BYTES] [--host 127.0.0.1]
//
// prints one line `listening <port>` once bound and serves until SIGTERM / SIGINT.
//   --pace-ms N  spread each body evenly over about N ms (to catch an engine mid-download)
//   --fail       answer every request 503 Service Unavailable
//   --size BYTES size of each file (default 65536)
//
// As a module: `await startGeoMirror({ port, paceMs, fail, size })` resolves to an object with
// `port`, `url(name)`, `close()`, `hits` (requests per file name) and `paceMs` / `fail` that
// may be changed while it runs.
//
// The last path segment picks the file, compared case-insensitively, so the engine's upstream
// names work too (geoip.dat, geosite.dat, GeoLite2-ASN.mmdb, Country.mmdb).

const http = require('node:http');
const path = require('node:path');
const { GEO_FILES, geoFileContent } = require(path.join(__dirname, 'lib', 'geo.js'));

const ALIASES = { 'geolite2-asn.mmdb': 'ASN.mmdb', 'country.mmdb': 'geoip.metadb' };
const TICK_MS = 50;

function fileFor(urlPath) {
  const base = decodeURIComponent(urlPath.split('?')[0].split('/').pop() || '').toLowerCase();
  return GEO_FILES.find((f) => f.toLowerCase() === base) || ALIASES[base] || null;
}

function startGeoMirror({ port = 0, host = '127.0.0.1', paceMs = 0, fail = false, size = 65536 } = {}) {
  const bodies = Object.fromEntries(GEO_FILES.map((f) => [f, geoFileContent(f, size)]));
  const sockets = new Set();
  const mirror = { port: 0, paceMs, fail, hits: {}, server: null };

  const server = http.createServer((req, res) => {
    const name = fileFor(req.url);
    if (name) mirror.hits[name] = (mirror.hits[name] || 0) + 1;
    if (mirror.fail) {
      res.writeHead(503, { 'Content-Type': 'text/plain' });
      res.end('geo mirror failing as asked\n');
      return;
    }
    if (!name || req.method !== 'GET') {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('404 page not found\n');
      return;
    }
    const body = bodies[name];
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': body.length });
    const ticks = Math.max(1, Math.ceil(mirror.paceMs / TICK_MS));
    if (ticks === 1) {
      res.end(body);
      return;
    }
    const chunk = Math.ceil(body.length / ticks);
    let sent = 0;
    const timer = setInterval(() => {
      if (res.destroyed) {
        clearInterval(timer);
        return;
      }
      const next = body.subarray(sent, sent + chunk);
      sent += next.length;
      if (sent >= body.length) {
        clearInterval(timer);
        res.end(next);
      } else {
        res.write(next);
      }
    }, TICK_MS);
    res.on('close', () => clearInterval(timer));
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  mirror.server = server;
  mirror.url = (name) => `http://${host.includes(':') ? `[${host}]` : host}:${mirror.port}/${name}`;
  mirror.close = () => new Promise((resolve) => {
    for (const s of sockets) s.destroy();
    server.close(() => resolve());
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host }, () => {
      mirror.port = server.address().port;
      resolve(mirror);
    });
  });
}

function parseArgs(argv) {
  const opts = {};
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const value = () => {
      if (i + 1 >= argv.length) throw new Error(`${a} needs a value`);
      return argv[++i];
    };
    if (a === '--port') opts.port = Number(value());
    else if (a === '--pace-ms') opts.paceMs = Number(value());
    else if (a === '--size') opts.size = Number(value());
    else if (a === '--host') opts.host = value();
    else if (a === '--fail') opts.fail = true;
    else throw new Error(`unknown argument ${a}`);
  }
  for (const k of ['port', 'paceMs', 'size']) {
    if (opts[k] !== undefined && !(Number.isInteger(opts[k]) && opts[k] >= 0)) throw new Error(`bad --${k} value`);
  }
  return opts;
}

if (require.main === module) {
  let opts;
  try {
    opts = parseArgs(process.argv.slice(2));
  } catch (e) {
    process.stderr.write(`geo-mirror: ${e.message}\nusage: node geo-mirror.js --port 0 [--pace-ms N] [--fail] [--size BYTES] [--host ADDR]\n`);
    process.exit(2);
  }
  startGeoMirror(opts).then((m) => {
    process.stdout.write(`listening ${m.port}\n`);
    const stop = () => m.close().then(() => process.exit(0));
    process.on('SIGTERM', stop);
    process.on('SIGINT', stop);
  }, (e) => {
    process.stderr.write(`geo-mirror: ${e.message}\n`);
    process.exit(1);
  });
}

module.exports = { startGeoMirror };
