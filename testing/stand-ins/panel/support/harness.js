'use strict';
// Starts a panel in-process for Node tests and gives small request helpers.
// Lives outside test/ so the test runner does not pick it up as a test file.

const { createPanel } = require('../lib/server');

const DEMO = { email: 'demo@norvelvpn.test', password: 'Demo123456' };

async function startPanel(opts = {}) {
  const panel = await createPanel({ port: 0, host: '127.0.0.1', ...opts });

  // Plain request; the body is parsed when it is JSON. `raw` is sent as given, with the
  // caller's content-type.
  async function request(method, path, { body, raw, token, headers = {}, query, form, signal } = {}) {
    const url = new URL(path, panel.url);
    for (const [k, v] of Object.entries(query || {})) url.searchParams.set(k, v);
    const h = { accept: 'application/json', ...headers };
    if (token) h.authorization = token;
    let payload;
    if (raw !== undefined) {
      payload = raw;
    } else if (form) {
      payload = new URLSearchParams(form).toString();
      h['content-type'] = 'application/x-www-form-urlencoded';
    } else if (body !== undefined) {
      payload = JSON.stringify(body);
      h['content-type'] = 'application/json';
    }
    const res = await fetch(url, { method, headers: h, body: payload, signal });
    const text = await res.text();
    let json = null;
    try { json = JSON.parse(text); } catch { /* not JSON */ }
    return { status: res.status, headers: res.headers, text, json };
  }

  const api = (method, path, opts) => request(method, `/api/v1${path}`, opts);
  const control = async (method, path, body) => {
    const res = await request(method, `/_control${path}`, { body });
    if (res.status !== 200) throw new Error(`control ${method} ${path} -> ${res.status} ${res.text}`);
    return res.json.data;
  };

  async function login(email = DEMO.email, password = DEMO.password, headers = {}) {
    const res = await api('POST', '/passport/auth/login', { body: { email, password }, headers });
    if (res.status !== 200) throw new Error(`login ${email} -> ${res.status} ${res.text}`);
    return res.json.data;
  }

  return { ...panel, request, api, control, login };
}

module.exports = { startPanel, DEMO };
