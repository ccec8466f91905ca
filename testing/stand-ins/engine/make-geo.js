#!/usr/bin/env node
'use strict';
// Writes the four placeholder geo databases the stand-in engine accepts (geoip.metadb,
// GeoSite.dat, ASN.mmdb, GeoIP.dat) into a directory, e.g. an engine home, so that a start
// needs no download.
//
//   node make-geo.js <dir> [--size BYTES]
//
// Format (lib/geo.js): first line `NORVEL-STANDIN-GEO <file name>`, padding, last line `END`.

const path = require('node:path');
const { writeGeoFiles } = require(path.join(__dirname, 'lib', 'geo.js'));

function main(argv) {
  let dir;
  let size = 0;
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--size') {
      size = Number(argv[++i]);
      if (!Number.isInteger(size) || size < 0) throw new Error('--size needs a whole number of bytes');
    } else if (!dir && !argv[i].startsWith('--')) {
      dir = argv[i];
    } else {
      throw new Error(`unexpected argument ${argv[i]}`);
    }
  }
  if (!dir) throw new Error('missing <dir>');
  for (const f of writeGeoFiles(path.resolve(dir), { size })) process.stdout.write(`${f}\n`);
}

try {
  main(process.argv.slice(2));
} catch (e) {
  process.stderr.write(`make-geo: ${e.message}\nusage: node make-geo.js <dir> [--size BYTES]\n`);
  process.exit(2);
}
