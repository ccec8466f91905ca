'use strict';
// A relay in front of the embedded browser's DevTools endpoint. Its Chromium
// (102) refuses Browser.setDownloadBehavior, which playwright-core sends while
// attaching; the relay answers that one call with an empty result itself and
// passes everything else through unchanged.
const http = require('node:http');
const { WebSocket, WebSocketServer } = require('ws');

const ANSWERED_HERE = new Set(['Browser.setDownloadBehavior']);

function fetchJson(port, path) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (c) => { body += c; });
      res.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (e) { reject(e); }
      });
    }).on('error', reject);
  });
}

function relay(client, upstreamUrl) {
  const upstream = new WebSocket(upstreamUrl, { perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  const pending = [];
  upstream.on('open', () => { for (const m of pending.splice(0)) upstream.send(m); });
  upstream.on('message', (data, isBinary) => {
    if (client.readyState === WebSocket.OPEN) client.send(data, { binary: isBinary });
  });
  client.on('message', (data, isBinary) => {
    const text = data.toString();
    let message = null;
    try { message = JSON.parse(text); } catch { /* not ours to read */ }
    if (message && ANSWERED_HERE.has(message.method)) {
      const reply = { id: message.id, result: {} };
      if (message.sessionId) reply.sessionId = message.sessionId;
      client.send(JSON.stringify(reply));
      return;
    }
    const payload = isBinary ? data : text;
    if (upstream.readyState === WebSocket.OPEN) upstream.send(payload);
    else pending.push(payload);
  });
  const end = () => {
    if (client.readyState === WebSocket.OPEN) client.close();
    if (upstream.readyState === WebSocket.OPEN || upstream.readyState === WebSocket.CONNECTING) {
      upstream.terminate();
    }
  };
  upstream.on('close', end);
  upstream.on('error', end);
  client.on('close', end);
  client.on('error', end);
}

// startShim(targetPort) → { port, endpoint, close() }. `endpoint` is the
// http:// address to give chromium.connectOverCDP.
async function startShim(targetPort) {
  const sockets = new Set();
  const server = http.createServer(async (req, res) => {
    try {
      const body = await fetchJson(targetPort, req.url);
      const own = `127.0.0.1:${server.address().port}`;
      const text = JSON.stringify(body).replaceAll(`127.0.0.1:${targetPort}`, own);
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(text);
    } catch (e) {
      res.writeHead(502, { 'content-type': 'text/plain' });
      res.end(String(e));
    }
  });
  server.on('connection', (s) => { sockets.add(s); s.on('close', () => sockets.delete(s)); });
  const wss = new WebSocketServer({ noServer: true, perMessageDeflate: false, maxPayload: 256 * 1024 * 1024 });
  server.on('upgrade', (req, socket, head) => {
    wss.handleUpgrade(req, socket, head, (client) => {
      relay(client, `ws://127.0.0.1:${targetPort}${req.url}`);
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    port,
    endpoint: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => {
      for (const c of wss.clients) c.terminate();
      for (const s of sockets) s.destroy();
      server.close(() => resolve());
    }),
  };
}

module.exports = { startShim };
