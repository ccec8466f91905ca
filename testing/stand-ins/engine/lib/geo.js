'use strict';
// Geo databases as the engine handles them while it parses a profile: a rule or DNS setting
// that needs a database looks for its file in the home directory and, if it is absent or fails
// verification, downloads it from the profile's geox-url before the controller exists.
//
// The stand-in reads placeholder files instead of real databases (format below) and only ever
// downloads from loopback; any other host fails at once, as a blocked network does.
//
// Placeholder format: the first line is `NORVEL-STANDIN-GEO <name>`, where <name> is the
// engine's file name for that database (geoip.metadb, GeoSite.dat, ASN.mmdb, GeoIP.dat), the
// last line is `END`, and anything may lie between. A partial download therefore fails
// verification.

const fs = require('node:fs');
const http = require('node:http');
const https = require('node:https');
const path = require('node:path');
const log = require('./log');
const { isLoopbackIp, joinHostPort } = require('./util');

const MAGIC = 'NORVEL-STANDIN-GEO';
const END = 'END\n';
const DEFAULT_LIMIT_MS = 90000;
const MAX_REDIRECTS = 10;

// One entry per database the engine can need. `files` are the names looked for in the home
// (compared case-insensitively, first found wins); `file` is where a download is written;
// `urlKey` is the profile's geox-url key; the texts are the engine's own log and error wording.
const DATABASES = {
  mmdb: {
    file: 'geoip.metadb', files: ['Country.mmdb', 'geoip.db', 'geoip.metadb'], urlKey: 'mmdb',
    missing: "Can't find MMDB, start download", invalid: 'MMDB invalid, remove and download',
    failed: "can't download MMDB", afterBad: "can't download MMDB", stillBad: 'downloaded MMDB invalid',
    finished: null, initial: "can't initial GeoIP",
  },
  geoip: {
    file: 'GeoIP.dat', files: ['GeoIP.dat'], urlKey: 'geoip',
    missing: "Can't find GeoIP.dat, start download", invalid: 'GeoIP.dat invalid, remove and download: ',
    failed: "can't download GeoIP.dat", afterBad: "can't download GeoIP.dat", stillBad: 'downloaded GeoIP.dat invalid: ',
    finished: 'Download GeoIP.dat finish', initial: "can't initial GeoIP",
  },
  geosite: {
    file: 'GeoSite.dat', files: ['GeoSite.dat'], urlKey: 'geosite',
    missing: "Can't find GeoSite.dat, start download", invalid: 'GeoSite.dat invalid, remove and download: ',
    failed: "can't download GeoSite.dat", afterBad: "can't download GeoSite.dat", stillBad: 'downloaded GeoSite.dat invalid: ',
    finished: 'Download GeoSite.dat finish', initial: "can't initial GeoSite",
  },
  asn: {
    file: 'ASN.mmdb', files: ['ASN.mmdb'], urlKey: 'asn',
    missing: "Can't find ASN.mmdb, start download", invalid: 'ASN invalid, remove and download',
    failed: "can't download ASN.mmdb", afterBad: "can't download ASN", stillBad: 'downloaded ASN.mmdb invalid',
    finished: 'Download ASN.mmdb finish', initial: "can't initial ASN",
  },
};

// The four placeholder files, by the engine's file names.
const GEO_FILES = Object.values(DATABASES).map((d) => d.file);

const GEO_BASE = 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/';
// Profile keys of geox-url and the engine's defaults.
const DEFAULT_GEOX = {
  geoip: GEO_BASE + 'geoip.dat',
  mmdb: GEO_BASE + 'geoip.metadb',
  asn: GEO_BASE + 'GeoLite2-ASN.mmdb',
  geosite: GEO_BASE + 'geosite.dat',
};

// ---- placeholder files ----

// Placeholder text for database `name`, padded to `size` bytes when that is larger than the
// bare header and trailer.
function geoFileContent(name, size = 0) {
  const head = `${MAGIC} ${name}\n`;
  const fill = Math.max(0, size - head.length - END.length);
  const line = '#'.repeat(63) + '\n';
  const pad = line.repeat(Math.floor(fill / line.length)) + '#'.repeat(fill % line.length);
  // A partial last pad line would glue onto END; keep END on a line of its own.
  const body = pad.length && !pad.endsWith('\n') ? pad.slice(0, -1) + '\n' : pad;
  return Buffer.from(head + body + END);
}

function writeGeoFiles(dir, { size = 0 } = {}) {
  fs.mkdirSync(dir, { recursive: true });
  return GEO_FILES.map((name) => {
    const file = path.join(dir, name);
    fs.writeFileSync(file, geoFileContent(name, size));
    return file;
  });
}

// Null when `file` is a complete placeholder for database `name`, else the reason.
function verifyGeoFile(file, name) {
  let fd;
  try {
    fd = fs.openSync(file, 'r');
    const { size } = fs.fstatSync(fd);
    const head = Buffer.alloc(Math.min(size, 128));
    fs.readSync(fd, head, 0, head.length, 0);
    const tail = Buffer.alloc(Math.min(size, END.length + 1));
    fs.readSync(fd, tail, 0, tail.length, size - tail.length);
    const first = head.toString('latin1').split('\n')[0];
    if (first !== `${MAGIC} ${name}`) return 'not a stand-in geo file for ' + name;
    const t = tail.toString('latin1');
    if (t !== '\n' + END) return 'truncated file (no END line)';
    return null;
  } catch (e) {
    return e.message;
  } finally {
    if (fd !== undefined) fs.closeSync(fd);
  }
}

// ---- downloads ----

function limitMs() {
  const v = Number(process.env.STANDIN_ENGINE_GEO_LIMIT_MS);
  return Number.isFinite(v) && v > 0 ? v : DEFAULT_LIMIT_MS;
}

function hostAllowed(hostname) {
  const h = hostname.replace(/^\[|\]$/g, '');
  return h.toLowerCase() === 'localhost' || isLoopbackIp(h);
}

// GET `url` and write the body straight to `dest` as it arrives (no temporary file), so an
// engine killed half-way leaves a partial file behind. Follows redirects (loopback only), gives
// up after `limit` ms for the whole exchange. Errors read like Go's http client's.
function download(url, dest, limit = limitMs()) {
  const deadline = Date.now() + limit;
  const get = (target, hops) => new Promise((resolve, reject) => {
    let u;
    try {
      u = new URL(target);
    } catch {
      reject(new Error(`parse "${target}": invalid URL`));
      return;
    }
    const mod = u.protocol === 'http:' ? http : u.protocol === 'https:' ? https : null;
    if (!mod) {
      reject(new Error(`Get "${target}": unsupported protocol scheme "${u.protocol.replace(/:$/, '')}"`));
      return;
    }
    const port = u.port || (u.protocol === 'https:' ? '443' : '80');
    if (!hostAllowed(u.hostname)) {
      const dialled = joinHostPort(u.hostname.replace(/^\[|\]$/g, ''), port);
      reject(new Error(`Get "${target}": dial tcp ${dialled}: connect: connection refused (the stand-in engine only downloads from loopback)`));
      return;
    }
    const left = deadline - Date.now();
    if (left <= 0) {
      reject(new Error(`Get "${target}": context deadline exceeded`));
      return;
    }
    const address = u.hostname.toLowerCase() === 'localhost' ? '127.0.0.1' : u.hostname.replace(/^\[|\]$/g, '');
    const family = address.includes(':') ? 6 : 4;
    const lookup = (_h, o, cb) => (o && o.all ? cb(null, [{ address, family }]) : cb(null, address, family));
    let out = null;
    let body = null;
    let settled = false;
    // Whatever arrived stays in the file.
    const fail = (e) => {
      if (settled) return;
      settled = true;
      clearTimeout(timer);
      if (body && out) body.unpipe(out);
      req.destroy();
      const finish = () => reject(e);
      if (out) out.end(finish);
      else finish();
    };
    const timer = setTimeout(() => fail(new Error(`Get "${target}": context deadline exceeded`)), left);
    const req = mod.get(target, { lookup, headers: { 'User-Agent': 'clash.meta' } }, (res) => {
      if ([301, 302, 303, 307, 308].includes(res.statusCode) && res.headers.location) {
        res.resume();
        settled = true;
        clearTimeout(timer);
        if (hops >= MAX_REDIRECTS) {
          reject(new Error(`Get "${target}": stopped after ${MAX_REDIRECTS} redirects`));
          return;
        }
        resolve(get(new URL(res.headers.location, target).toString(), hops + 1));
        return;
      }
      if (res.statusCode !== 200) {
        res.resume();
        fail(new Error(`unexpected HTTP status: ${res.statusCode} ${http.STATUS_CODES[res.statusCode] || ''}`.trimEnd()));
        return;
      }
      body = res;
      out = fs.createWriteStream(dest);
      out.on('error', (e) => fail(e));
      res.on('error', (e) => fail(e));
      res.on('aborted', () => fail(new Error('unexpected EOF')));
      res.pipe(out);
      out.on('finish', () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (!res.complete) reject(new Error('unexpected EOF'));
        else resolve();
      });
    });
    req.on('error', (e) => fail(new Error(`Get "${target}": ${e.code === 'ECONNREFUSED' ? `dial tcp ${u.host}: connect: connection refused` : e.message}`)));
  });
  return get(url, 0);
}

// ---- the engine's look-up: find, verify, (re)download ----

// Paths verified in this process, as the engine remembers an initialised database and does
// not check it again on later reloads unless the file has gone.
const verified = new Set();

function findIn(home, names) {
  let entries = [];
  try {
    entries = fs.readdirSync(home);
  } catch {
    return null;
  }
  for (const want of names) {
    const hit = entries.find((e) => e.toLowerCase() === want.toLowerCase());
    if (hit) return path.join(home, hit);
  }
  return null;
}

// Makes database `kind` available in `home`, downloading from `geox` (profile geox-url merged
// over the defaults) as needed. Resolves, or rejects with the engine's error text.
async function ensureDatabase(kind, { home, geox }) {
  const db = DATABASES[kind];
  const url = geox[db.urlKey];
  const locate = () => findIn(home, db.files) || path.join(home, db.file);
  let file = locate();
  if (!fs.existsSync(file)) {
    log.info(db.missing);
    verified.delete(file);
    try {
      await download(url, file);
    } catch (e) {
      throw new Error(`${db.failed}: ${e.message}`);
    }
    if (db.finished) log.info(db.finished);
  }
  if (verified.has(file)) return file;
  const bad = verifyGeoFile(file, db.file);
  if (bad) {
    log.warn(db.invalid.endsWith(': ') ? db.invalid + bad : db.invalid);
    try {
      fs.rmSync(file, { force: true });
    } catch (e) {
      throw new Error(`can't remove invalid ${db.file}: ${e.message}`);
    }
    file = locate();
    try {
      await download(url, file);
    } catch (e) {
      throw new Error(`${db.afterBad}: ${e.message}`);
    }
    const still = verifyGeoFile(file, db.file);
    if (still) {
      fs.rmSync(file, { force: true });
      throw new Error(db.stillBad.endsWith(': ') ? db.stillBad + still : db.stillBad);
    }
  }
  verified.add(file);
  return file;
}

module.exports = {
  DATABASES, GEO_FILES, DEFAULT_GEOX, MAGIC, geoFileContent, writeGeoFiles, verifyGeoFile, download, ensureDatabase,
};
