'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const readline = require('node:readline');
const { spawn } = require('node:child_process');

test('the command prints its base URL first and serves the demo account', async () => {
  const child = spawn(process.execPath, [path.join(__dirname, '..'), '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
  try {
    const lines = readline.createInterface({ input: child.stdout });
    let timer;
    const first = await Promise.race([
      new Promise((resolve) => lines.once('line', resolve)),
      new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no URL within 5 s')), 5000); }),
    ]).finally(() => clearTimeout(timer));
    assert.match(first, /^http:\/\/127\.0\.0\.1:\d+$/);

    const login = await fetch(`${first}/api/v1/passport/auth/login`, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: 'demo@norvelvpn.test', password: 'Demo123456' }),
    }).then((r) => r.json());
    const sub = await fetch(`${first}/api/v1/user/getSubscribe`, { headers: { authorization: login.data.auth_data } }).then((r) => r.json());
    const yaml = await fetch(sub.data.subscribe_url, { headers: { 'user-agent': 'clash.meta' } }).then((r) => r.text());
    assert.ok(yaml.startsWith('mixed-port:'));
  } finally {
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    assert.equal(await exited, 0);
  }
});
