'use strict';
// The placeholder geo files and the two command-line tools around them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { tempHome, request, withTimeout } = require('../test-support/harness');
const { GEO_FILES, geoFileContent, verifyGeoFile } = require('../lib/geo');

const HERE = path.join(__dirname, '..');

test('placeholder format: first line names the database, last line END', (t) => {
  const dir = tempHome(t);
  const file = path.join(dir, 'f');
  const cases = [
    ['bare', geoFileContent('GeoSite.dat'), 'GeoSite.dat', null],
    ['padded to a size', geoFileContent('GeoSite.dat', 5000), 'GeoSite.dat', null],
    ['another database', geoFileContent('ASN.mmdb'), 'GeoSite.dat', 'not a stand-in geo file for GeoSite.dat'],
    ['cut short', geoFileContent('GeoSite.dat', 5000).subarray(0, 4000), 'GeoSite.dat', 'truncated file (no END line)'],
    ['empty', Buffer.alloc(0), 'GeoSite.dat', 'not a stand-in geo file for GeoSite.dat'],
  ];
  for (const [name, content, db, want] of cases) {
    fs.writeFileSync(file, content);
    assert.equal(verifyGeoFile(file, db), want, name);
  }
  assert.equal(geoFileContent('GeoSite.dat', 5000).length, 5000);
  assert.match(geoFileContent('GeoSite.dat', 5000).toString(), /^NORVEL-STANDIN-GEO GeoSite\.dat\n[^]*\nEND\n$/);
});

test('make-geo.js writes the four files', (t) => {
  const dir = path.join(tempHome(t), 'home');
  execFileSync(process.execPath, [path.join(HERE, 'make-geo.js'), dir, '--size', '4096']);
  assert.deepEqual(fs.readdirSync(dir).sort(), [...GEO_FILES].sort());
  for (const name of GEO_FILES) {
    assert.equal(verifyGeoFile(path.join(dir, name), name), null, name);
    assert.equal(fs.statSync(path.join(dir, name)).size, 4096, name);
  }
});

test('geo-mirror.js serves them on loopback and prints its port', async (t) => {
  const child = spawn(process.execPath, [path.join(HERE, 'geo-mirror.js'), '--port', '0', '--size', '1000'], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const line = await withTimeout(new Promise((r) => child.stdout.once('data', (d) => r(String(d)))), 5000, 'mirror start');
  const m = /^listening (\d+)\n$/.exec(line);
  assert.ok(m, line);
  const port = Number(m[1]);
  for (const [p, name] of [['/GeoSite.dat', 'GeoSite.dat'], ['/releases/latest/geosite.dat', 'GeoSite.dat'], ['/GeoLite2-ASN.mmdb', 'ASN.mmdb']]) {
    const r = await request({ port, path: p });
    assert.equal(r.status, 200, p);
    assert.equal(r.text, geoFileContent(name, 1000).toString(), p);
  }
  assert.equal((await request({ port, path: '/nope.dat' })).status, 404);
});
