'use strict';
// Requests a client should not send: the panel answers each with a status and stays up.

const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const net = require('node:net');
const { startPanel } = require('../support/harness');

// Writes the request bytes as given (targets that fetch() would tidy up) and returns the
// status code and headers of the answer.
function rawRequest(port, head, body = Buffer.alloc(0)) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1');
    const chunks = [];
    sock.on('data', (d) => chunks.push(d));
    sock.on('error', reject);
    sock.on('close', () => {
      const text = Buffer.concat(chunks).toString('latin1');
      const [statusLine, ...lines] = text.slice(0, text.indexOf('\r\n\r\n')).split('\r\n');
      const m = /^HTTP\/1\.1 (\d+)/.exec(statusLine || '');
      if (!m) return reject(new Error(`no answer: ${JSON.stringify(text)}`));
      const headers = Object.fromEntries(lines.map((l) => [l.slice(0, l.indexOf(':')).toLowerCase(), l.slice(l.indexOf(':') + 1).trim()]));
      return resolve({ status: Number(m[1]), headers });
    });
    sock.write(head);
    // A large body goes out in pieces, the way a client streams an upload.
    for (let off = 0; off < body.length; off += 64 * 1024) sock.write(body.subarray(off, off + 64 * 1024));
    sock.end();
  });
}

describe('malformed requests', () => {
  let panel;
  before(async () => { panel = await startPanel(); });
  after(() => panel.close());

  test('a request-target that is not a URL or not percent-encoded gets 400', async () => {
    const cases = [
      ['empty authority', '//'],
      ['broken IPv6 authority', '//['],
      ['scheme without host', 'http://'],
      ['bad escape in a route parameter', '/legal/%E0%A4%A'],
      ['non-hex escape in a subscription token', '/s/%ZZ'],
      ['bad escape in a download name', '/downloads/primary/%'],
    ];
    for (const [name, target] of cases) {
      const r = await rawRequest(panel.port, `GET ${target} HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n`);
      assert.equal(r.status, 400, name);
    }
    assert.equal((await panel.request('GET', '/generate_204')).status, 204, 'still serving');
  });

  test('names inherited from Object are not routes or records', async () => {
    const cases = [
      ['/legal/__proto__', 404],
      ['/legal/constructor', 404],
      ['/legal/toString', 404],
      ['/downloads/constructor/NorvelVPN.dmg', 404],
      ['/downloads/__proto__/NorvelVPN.dmg', 404],
      ['/downloads/hasOwnProperty/NorvelVPN.dmg', 404],
    ];
    for (const [path, status] of cases) assert.equal((await panel.request('GET', path)).status, status, path);

    const version = await panel.api('GET', '/client/app/getVersion', { query: { platform: 'constructor', versionCode: '1' } });
    assert.equal(version.status, 200);
    assert.equal(version.json.data.updateAvailable, false);

    for (const source of ['__proto__', 'constructor']) {
      const r = await panel.request('POST', '/_control/mirror', { body: { source, mode: 'fail' } });
      assert.equal(r.status, 400, source);
    }
    const state = await panel.control('GET', '/state');
    assert.deepEqual(Object.keys(state.mirrors), ['primary', 'mirror']);
    assert.equal(Object.getPrototypeOf({}).mode, undefined, 'no key landed on Object.prototype');
  });

  test('a JSON body that does not parse gets 400', async () => {
    const cases = [
      ['API route', '/api/v1/passport/auth/login', '{"email": "demo@norvelvpn.test", "password": '],
      ['API route, charset in the type', '/api/v1/passport/auth/login', "{'email': 1}", 'application/json; charset=utf-8'],
      ['control endpoint', '/_control/faults', '{route: "/user/info", status: 503}'],
    ];
    for (const [name, path, body, type = 'application/json'] of cases) {
      const r = await panel.request('POST', path, { headers: { 'content-type': type }, raw: body });
      assert.equal(r.status, 400, name);
      assert.equal(typeof r.json.message, 'string', name);
    }
    assert.deepEqual(await panel.control('GET', '/faults'), [], 'the broken fault was not added');
  });

  test('a body over the limit gets 413 and the connection is closed after it', async () => {
    const body = Buffer.alloc(3 << 20, 'a');
    const r = await rawRequest(panel.port, 'POST /api/v1/passport/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\n'
      + `Content-Type: application/x-www-form-urlencoded\r\nContent-Length: ${body.length}\r\n\r\n`, body);
    assert.equal(r.status, 413);
    assert.equal(r.headers.connection, 'close');
    assert.equal((await panel.request('GET', '/generate_204')).status, 204, 'still serving');
  });
});
