// First-paint JavaScript of the built page: the boot page's inline scripts
// plus every script the page loads before the first view (the entry chunk and
// its preloaded imports), each gzipped as a server or archive would.
// Usage: npm run build && npm run size [-- <built folder, dist/ by default>]
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { gzipSync } from 'node:zlib';

const BUDGET_BYTES = 110 * 1024;
const dist = process.argv[2]
  ? resolve(process.argv[2])
  : join(dirname(fileURLToPath(import.meta.url)), '..', 'dist');
const html = readFileSync(join(dist, 'index.html'), 'utf8');
const gz = (text) => gzipSync(text, { level: 9 }).length;

const parts = [];
for (const match of html.matchAll(/<script>([\s\S]*?)<\/script>/g)) {
  parts.push({ name: 'inline boot script', raw: match[1].length, gzip: gz(match[1]) });
}
const referenced = [
  ...html.matchAll(/<script[^>]*\ssrc="([^"]+)"/g),
  ...html.matchAll(/<link[^>]*rel="modulepreload"[^>]*href="([^"]+)"/g),
].map((m) => m[1]);
for (const src of referenced) {
  const code = readFileSync(join(dist, src), 'utf8');
  parts.push({ name: src, raw: code.length, gzip: gz(code) });
}

const total = parts.reduce((sum, p) => sum + p.gzip, 0);
for (const p of parts) console.log(`${p.name.padEnd(40)} ${String(p.raw).padStart(8)} B  ${String(p.gzip).padStart(7)} B gzip`);
console.log(`first-paint JavaScript: ${total} B gzip = ${(total / 1024).toFixed(1)} KiB (budget ${BUDGET_BYTES / 1024} KiB)`);
console.log(total <= BUDGET_BYTES ? 'within budget' : 'OVER BUDGET');

// The program's build must hold no fake bridge: inside the program a missing
// bridge is an error, never a demo connection.
const withFake = readdirSync(join(dist, 'assets')).filter(
  (name) => name.endsWith('.js') && readFileSync(join(dist, 'assets', name), 'utf8').includes('__NORVEL_FAKE__'),
);
if (withFake.length > 0) console.log(`FAKE BRIDGE IN BUILD: ${withFake.join(', ')}`);
if (total > BUDGET_BYTES || withFake.length > 0) process.exitCode = 1;
