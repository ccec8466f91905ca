'use strict';
// Server side of a WebSocket, as little as the engine uses: the handshake and unmasked text
// frames. Like the engine, nothing read from the client is acted on (no pong, no close reply).

const crypto = require('node:crypto');

const GUID = '258EAFA5-E914-47DA-95CA-C5AB0DC85B11';

// Returns null when the request can be upgraded, else [status, text] for a plain-text refusal.
function checkHandshake(req) {
  if (req.method !== 'GET') return [405, 'websocket: the client is not using the websocket protocol: request method is not GET'];
  if (req.httpVersion !== '1.1') return [505, 'websocket: the client is not using HTTP/1.1'];
  const conn = String(req.headers.connection || '').toLowerCase().split(',').map((s) => s.trim());
  if (!conn.includes('upgrade')) return [400, "websocket: the client is not using the websocket protocol: 'upgrade' token not found in 'Connection' header"];
  const key = String(req.headers['sec-websocket-key'] || '');
  if (key.length !== 24 || Buffer.from(key, 'base64').length !== 16) return [400, "websocket: not a websocket handshake: 'Sec-WebSocket-Key' header must be Base64 encoded value of 16-byte in length"];
  if (req.headers['sec-websocket-version'] !== '13') return [426, 'websocket: unsupported version: 13 not found in \'Sec-Websocket-Version\' header'];
  return null;
}

function accept(req, socket) {
  const key = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + GUID).digest('base64');
  socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${key}\r\n\r\n`);
  socket.setNoDelay(true);
  socket.setTimeout(0);
  // Incoming frames are drained and ignored so the peer never blocks on a full buffer.
  socket.on('data', () => {});
  socket.on('error', () => {});
  return {
    send(text) {
      if (socket.destroyed || !socket.writable) return false;
      const payload = Buffer.from(text, 'utf8');
      let header;
      if (payload.length < 126) header = Buffer.from([0x81, payload.length]);
      else if (payload.length < 65536) {
        header = Buffer.alloc(4);
        header[0] = 0x81;
        header[1] = 126;
        header.writeUInt16BE(payload.length, 2);
      } else {
        header = Buffer.alloc(10);
        header[0] = 0x81;
        header[1] = 127;
        header.writeBigUInt64BE(BigInt(payload.length), 2);
      }
      socket.write(Buffer.concat([header, payload]));
      return true;
    },
    onClose(fn) {
      socket.once('close', fn);
    },
    close() {
      socket.destroy();
    },
  };
}

module.exports = { checkHandshake, accept };
