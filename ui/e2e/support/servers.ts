import { createReadStream, existsSync, statSync } from 'node:fs';
import { createServer, request, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);

export interface Panel {
  url: string;
  control(method: string, path: string, body?: unknown): Promise<unknown>;
  // Answers of every shape, read field by field in the tests.
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  api(method: string, path: string, options?: { body?: unknown; token?: string }): Promise<{ status: number; json: any }>;
  login(email?: string, password?: string): Promise<{ auth_data: string }>;
  close(): Promise<void>;
}

export function startPanel(): Promise<Panel> {
  const harness = require('../../../testing/stand-ins/panel/support/harness.js') as { startPanel(): Promise<Panel> };
  return harness.startPanel();
}

// The browser preview build: the production page plus the fake bridge.
const dist = fileURLToPath(new URL('../../dist-preview/', import.meta.url));
const types: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
};

/**
 * Serves the built page and passes /api/* on to the panel, so the page's
 * service base is its own origin (the page's policy allows only that).
 */
export async function startPageServer(panelUrl: string): Promise<{ url: string; close(): Promise<void> }> {
  const panel = new URL(panelUrl);
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    if (path.startsWith('/api/')) {
      const upstream = request(
        { host: panel.hostname, port: panel.port, method: req.method, path: req.url, headers: req.headers },
        (answer) => {
          res.writeHead(answer.statusCode ?? 502, answer.headers);
          answer.pipe(res);
        },
      );
      upstream.on('error', () => res.destroy());
      req.pipe(upstream);
      return;
    }
    const file = normalize(join(dist, path === '/' ? 'index.html' : path));
    if (!file.startsWith(dist) || !existsSync(file) || !statSync(file).isFile()) {
      res.writeHead(404).end();
      return;
    }
    res.writeHead(200, { 'content-type': types[extname(file)] ?? 'application/octet-stream' });
    createReadStream(file).pipe(res);
  });
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address() as AddressInfo;
  return {
    url: `http://127.0.0.1:${port}`,
    close: () => new Promise((resolve) => server.close(() => resolve())),
  };
}
