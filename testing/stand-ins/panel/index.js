#!/usr/bin/env node
'use strict';
// Service panel stand-in. Prints its base URL as the first stdout line.
//   node testing/stand-ins/panel [--port N] [--host H] [--stock] [--stock-auth] [--log]

const { createPanel } = require('./lib/server');

function parseArgs(argv) {
  const opts = { port: 0, host: '127.0.0.1', stock: false, stockAuth: false, log: false };
  for (let i = 0; i < argv.length; i += 1) {
    const [flag, inline] = argv[i].split('=', 2);
    const value = () => (inline !== undefined ? inline : argv[++i]);
    switch (flag) {
      case '--port': opts.port = Number(value()); break;
      case '--host': opts.host = value(); break;
      case '--stock': opts.stock = true; break;
      case '--stock-auth': opts.stockAuth = true; break;
      case '--log': opts.log = true; break;
      case '-h': case '--help':
        process.stdout.write('usage: node testing/stand-ins/panel [--port N] [--host H] [--stock] [--stock-auth] [--log]\n');
        process.exit(0);
        break;
      default:
        process.stderr.write(`unknown argument: ${argv[i]}\n`);
        process.exit(2);
    }
  }
  if (!Number.isInteger(opts.port) || opts.port < 0 || opts.port > 65535) {
    process.stderr.write('--port must be 0..65535\n');
    process.exit(2);
  }
  return opts;
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  // Request logging is opt-in: a parent that reads only the first line must not stall us on a full pipe.
  const log = opts.log ? (line) => process.stdout.write(`${line}\n`) : () => {};
  const panel = await createPanel({ port: opts.port, host: opts.host, authFailStatus: opts.stockAuth ? 403 : undefined,
    flavour: opts.stock ? 'stock' : undefined, log });
  process.stdout.write(`${panel.url}\n`);
  log(`demo account: demo@norvelvpn.test / Demo123456; control: ${panel.url}/_control`);
  const stop = () => panel.close().then(() => process.exit(0));
  process.on('SIGINT', stop);
  process.on('SIGTERM', stop);
}

main().catch((err) => {
  process.stderr.write(`panel stand-in failed to start: ${err.stack || err}\n`);
  process.exit(1);
});
