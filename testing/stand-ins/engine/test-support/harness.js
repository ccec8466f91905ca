'use strict';
// Shared test plumbing: start the engine as a real child process on ports picked at run
// time, talk to its controller, and local TCP/HTTP targets on loopback.

const { spawn } = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const YAML = require('yaml');
const WebSocket = require('ws');

const ENGINE = path.join(__dirname, '..', 'mihomo');
const LOOPBACK = '127.0.0.1';

function listen(server, port = 0) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen({ port, host: LOOPBACK }, () => resolve(server.address().port));
  });
}

async function freePort() {
  const s = net.createServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

function withTimeout(promise, ms, what) {
  let timer;
  return Promise.race([
    promise,
    new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`${what}: no result within ${ms} ms`)), ms); }),
  ]).finally(() => clearTimeout(timer));
}

// Environment for an engine child: ours, the stand-in defaults for tests, then `env`, where a
// null value removes the variable. Tests get no listen gap unless they ask for one, so that a
// /version answer means the listeners are up.
function engineEnv(env = {}) {
  const out = { ...process.env, STANDIN_ENGINE_LISTEN_DELAY_MS: '0', ...env };
  for (const [k, v] of Object.entries(out)) if (v === null || v === undefined) delete out[k];
  return out;
}

function tempHome(t) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'standin-engine-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

// Spawns the engine, in a fresh home unless `home` names one (which is then left in place).
// `profile` is an object (merged over the defaults), raw text, or a function of
// { mixedPort, ctlPort, secret } returning raw text. Cleanup is registered on the
// test context `t` (a test or a suite hook owner).
async function startEngine(t, { profile = {}, env = {}, args, secret = 'test-secret', wait = 'version', home: given } = {}) {
  const home = given || fs.mkdtempSync(path.join(os.tmpdir(), 'standin-engine-'));
  const file = path.join(home, 'config.yaml');
  const mixedPort = await freePort();
  const ctlPort = await freePort();
  const text = typeof profile === 'function' ? profile({ mixedPort, ctlPort, secret })
    : typeof profile === 'string' ? profile : YAML.stringify({
    'mixed-port': mixedPort, 'external-controller': `${LOOPBACK}:${ctlPort}`, secret, 'log-level': 'info', mode: 'rule',
    ...profile,
  });
  fs.writeFileSync(file, text);
  const child = spawn(process.execPath, [ENGINE, ...(args || ['-d', home, '-f', file])], {
    env: engineEnv(env), stdio: ['ignore', 'pipe', 'pipe'],
  });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  let done = false;
  exited.then(() => { done = true; });

  const eng = {
    child, home, file, mixedPort, ctlPort, secret, exited, out,
    get alive() { return !done; },
    api: (method, p, opts = {}) => request({ port: ctlPort, method, path: p, ...opts, headers: { ...(secret && opts.auth !== false ? { Authorization: `Bearer ${secret}` } : {}), ...opts.headers } }),
    ws: (p, opts = {}) => openWs(`ws://${LOOPBACK}:${ctlPort}${p}`, secret && opts.auth !== false ? { Authorization: `Bearer ${secret}` } : {}),
    async stop() {
      if (!done) child.kill('SIGKILL');
      await exited;
      if (!given) fs.rmSync(home, { recursive: true, force: true });
    },
  };
  t.after(() => eng.stop());

  if (wait === 'version') {
    const deadline = Date.now() + 8000;
    for (;;) {
      if (done) throw new Error(`engine exited before ready: ${out.stdout}${out.stderr}`);
      try {
        const r = await eng.api('GET', '/version', { timeout: 500 });
        if (r.status === 200) break;
      } catch {
        // not listening yet
      }
      if (Date.now() > deadline) throw new Error(`engine not ready: ${out.stdout}`);
      await new Promise((r) => setTimeout(r, 50));
    }
  } else if (wait === 'controller') {
    await withTimeout((async () => {
      while (!out.stdout.includes('RESTful API listening at')) {
        if (done) throw new Error(`engine exited: ${out.stdout}`);
        await new Promise((r) => setTimeout(r, 20));
      }
    })(), 8000, 'controller start');
  }
  return eng;
}

// Runs the engine to completion (for profiles that must fail or flags that exit).
function runEngine(args, { env = {}, timeout = 30000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [ENGINE, ...args], { env: engineEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`engine did not exit within ${timeout} ms: ${stdout}`));
    }, timeout);
    child.once('exit', (code) => {
      clearTimeout(timer);
      resolve({ code, stdout, stderr });
    });
  });
}

// The message of the engine's `level=fatal msg="..."` line on standard output, unquoted.
function fatalMessage(stdout) {
  const m = /level=fatal msg=("(?:[^"\\]|\\.)*")/.exec(stdout);
  return m ? JSON.parse(m[1]) : null;
}

function request({ port, method = 'GET', path: p, headers = {}, body, timeout = 5000 }) {
  return new Promise((resolve, reject) => {
    const data = body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body);
    const req = http.request({ host: LOOPBACK, port, method, path: p, headers, agent: false, timeout }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => {
        const text = Buffer.concat(chunks).toString('utf8');
        resolve({
          status: res.statusCode, headers: res.headers, text,
          get json() { return JSON.parse(text); },
        });
      });
    });
    req.on('timeout', () => req.destroy(new Error('request timed out')));
    req.on('error', reject);
    req.end(data);
  });
}

// A WebSocket that collects its text frames; resolves once open, rejects with the HTTP
// status when the upgrade is refused.
function openWs(url, headers) {
  return withTimeout(new Promise((resolve, reject) => {
    const sock = new WebSocket(url, { headers });
    const frames = [];
    sock.on('message', (m) => frames.push(JSON.parse(String(m))));
    sock.once('open', () => resolve({
      frames,
      close: () => sock.terminate(),
      async until(pred, ms = 5000, what = 'frames') {
        await withTimeout((async () => {
          while (!pred(frames)) await new Promise((r) => setTimeout(r, 20));
        })(), ms, what);
      },
    }));
    sock.once('unexpected-response', (_req, res) => {
      const e = new Error(`upgrade refused with ${res.statusCode}`);
      e.status = res.statusCode;
      reject(e);
      res.resume();
    });
    sock.once('error', reject);
  }), 5000, `websocket ${url}`);
}

// A listener on loopback that accepts and drops connections: a reachable node.
async function openListener(t) {
  const sockets = new Set();
  const server = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.destroy();
  });
  const port = await listen(server);
  t.after(() => new Promise((r) => {
    for (const s of sockets) s.destroy();
    server.close(r);
  }));
  return port;
}

// A port whose connection attempts hang: a stopped process owns a listener with a full
// accept queue, so the kernel drops further SYNs. Lets a delay test run into its deadline
// without leaving loopback.
async function hangingPort(t) {
  const child = spawn(process.execPath, ['-e',
    "const s=require('net').createServer().listen({port:0,host:'127.0.0.1',backlog:1},()=>console.log(s.address().port))"],
  { stdio: ['ignore', 'pipe', 'ignore'] });
  const port = await withTimeout(new Promise((r) => child.stdout.once('data', (d) => r(Number(String(d).trim())))), 5000, 'hanging listener');
  child.kill('SIGSTOP');
  const fillers = [];
  for (let i = 0; i < 4; i++) {
    const s = net.connect(port, LOOPBACK);
    s.on('error', () => {});
    fillers.push(s);
  }
  await new Promise((r) => setTimeout(r, 200));
  t.after(async () => {
    for (const s of fillers) s.destroy();
    child.kill('SIGKILL');
    await new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : child.once('exit', r)));
  });
  return port;
}

// An origin server on loopback answering every request with `size` bytes and reporting
// how many body bytes it received.
async function originServer(t, size) {
  const payload = Buffer.alloc(size, 'x');
  const server = http.createServer((req, res) => {
    let got = 0;
    req.on('data', (c) => { got += c.length; });
    req.on('end', () => {
      res.writeHead(200, { 'Content-Length': size, 'X-Received': String(got) });
      res.end(payload);
    });
  });
  const port = await listen(server);
  t.after(() => new Promise((r) => {
    server.closeAllConnections();
    server.close(r);
  }));
  return port;
}

function canConnect(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, LOOPBACK);
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

// Reads exact byte counts from a socket, then hands out whatever else arrives.
function socketReader(sock) {
  let buf = Buffer.alloc(0);
  let ended = false;
  let wake = () => {};
  sock.on('data', (c) => { buf = Buffer.concat([buf, c]); wake(); });
  sock.on('close', () => { ended = true; wake(); });
  sock.on('error', () => {});
  return {
    async read(n) {
      while (buf.length < n) {
        if (ended) throw new Error('socket closed');
        await new Promise((r) => { wake = r; });
      }
      const out = buf.subarray(0, n);
      buf = buf.subarray(n);
      return out;
    },
    async rest() {
      while (!ended) await new Promise((r) => { wake = r; });
      return buf;
    },
  };
}

function splitHttp(raw) {
  const i = raw.indexOf('\r\n\r\n');
  if (i < 0) return { status: 0, body: Buffer.alloc(0) };
  return { status: Number(/^HTTP\/1\.\d (\d+)/.exec(raw.subarray(0, i).toString())[1]), body: raw.subarray(i + 4) };
}

function basic({ user, pass }) {
  return `Basic ${Buffer.from(`${user}:${pass}`).toString('base64')}`;
}

async function getOver(sock, reader, targetPort) {
  sock.write(`GET /blob HTTP/1.1\r\nHost: ${LOOPBACK}:${targetPort}\r\nConnection: close\r\n\r\n`);
  return splitHttp(await reader.rest());
}

// Fetches /blob from the target through the proxy port by HTTP CONNECT, logging in with
// `auth` ({ user, pass }) when given.
function viaConnect(proxyPort, targetPort, auth) {
  return withTimeout(new Promise((resolve, reject) => {
    const headers = auth ? { 'Proxy-Authorization': basic(auth) } : {};
    const req = http.request({ host: LOOPBACK, port: proxyPort, method: 'CONNECT', path: `${LOOPBACK}:${targetPort}`, agent: false, headers });
    req.once('connect', (res, sock, head) => {
      if (res.statusCode !== 200) return reject(new Error(`CONNECT answered ${res.statusCode}`));
      const reader = socketReader(sock);
      if (head.length) sock.unshift(head);
      return getOver(sock, reader, targetPort).then(resolve, reject);
    });
    req.once('error', reject);
    req.end();
  }), 5000, 'CONNECT fetch');
}

// The same through SOCKS5 (CONNECT to an IPv4 address). Without `auth` only "no
// authentication" is offered; with it, username/password (RFC 1929).
function viaSocks5(proxyPort, targetPort, auth) {
  return withTimeout((async () => {
    const sock = net.connect(proxyPort, LOOPBACK);
    const reader = socketReader(sock);
    sock.write(Buffer.from(auth ? [5, 1, 2] : [5, 1, 0]));
    const hello = await reader.read(2);
    if (hello[1] !== (auth ? 2 : 0)) throw new Error(`SOCKS5 method refused (server chose ${hello[1]})`);
    if (auth) {
      const u = Buffer.from(auth.user);
      const p = Buffer.from(auth.pass);
      sock.write(Buffer.concat([Buffer.from([1, u.length]), u, Buffer.from([p.length]), p]));
      const verdict = await reader.read(2);
      if (verdict[1] !== 0) throw new Error('SOCKS5 login refused');
    }
    sock.write(Buffer.from([5, 1, 0, 1, 127, 0, 0, 1, targetPort >> 8, targetPort & 0xff]));
    const reply = await reader.read(10);
    if (reply[1] !== 0) throw new Error(`SOCKS5 reply ${reply[1]}`);
    return getOver(sock, reader, targetPort);
  })(), 5000, 'SOCKS5 fetch');
}

// Plain HTTP proxying: an absolute-URI POST carrying `upload` bytes.
function viaHttpProxy(proxyPort, targetPort, upload, auth) {
  return withTimeout(new Promise((resolve, reject) => {
    const req = http.request({
      host: LOOPBACK, port: proxyPort, method: 'POST', path: `http://${LOOPBACK}:${targetPort}/blob`, agent: false,
      headers: { Host: `${LOOPBACK}:${targetPort}`, 'Content-Length': upload, ...(auth ? { 'Proxy-Authorization': basic(auth) } : {}) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({
        status: res.statusCode, body: Buffer.concat(chunks), received: Number(res.headers['x-received']), headers: res.headers,
      }));
    });
    req.once('error', reject);
    req.end(Buffer.alloc(upload, 'u'));
  }), 5000, 'HTTP proxy fetch');
}

module.exports = {
  LOOPBACK, ENGINE, startEngine, runEngine, request, openWs, openListener, hangingPort, originServer, freePort, withTimeout,
  canConnect, viaConnect, viaSocks5, viaHttpProxy, tempHome, fatalMessage,
};
