'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startEngine, withTimeout, LOOPBACK } = require('../test-support/harness');

// Sends one request as raw bytes (the target exactly as given) and returns the status line.
function rawStatus(port, head) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = net.connect(port, LOOPBACK);
    let got = '';
    sock.on('data', (d) => { got += d; });
    sock.on('close', () => resolve(got.split('\r\n')[0]));
    sock.on('error', reject);
    sock.end(head);
  }), 5000, `raw request ${JSON.stringify(head.split('\r\n')[0])}`);
}

test('a request-target the controller cannot parse gets 400 and the engine lives on', async (t) => {
  const eng = await startEngine(t);
  const upgrade = 'Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n';
  const cases = [
    ['empty authority', 'GET // HTTP/1.1\r\n'],
    ['broken IPv6 authority', 'GET //[ HTTP/1.1\r\n'],
    ['scheme without host', 'GET http:// HTTP/1.1\r\n'],
    ['empty authority on a WebSocket upgrade', `GET // HTTP/1.1\r\n${upgrade}`],
    ['broken authority on a WebSocket upgrade', `GET //[/traffic HTTP/1.1\r\n${upgrade}`],
  ];
  for (const [name, start] of cases) {
    const status = await rawStatus(eng.ctlPort, `${start}Host: ${LOOPBACK}\r\nConnection: close\r\n\r\n`);
    assert.match(status, /^HTTP\/1\.1 400 /, name);
    assert.ok(eng.alive, `${name}: the engine exited: ${eng.out.stderr}`);
    assert.equal((await eng.api('GET', '/version')).status, 200, `${name}: still answering`);
  }
});
