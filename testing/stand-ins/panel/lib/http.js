'use strict';
// Router, request parsing and the panel's response shapes.

const SUCCESS_MESSAGE = '操作成功';

class Reply {
  constructor(status, body = '', headers = {}) {
    this.status = status;
    this.body = body;
    this.headers = headers;
  }
}

function json(status, body, headers = {}) {
  return new Reply(status, JSON.stringify(body), { 'content-type': 'application/json', ...headers });
}

function ok(data) {
  return json(200, { status: 'success', message: SUCCESS_MESSAGE, data, error: null });
}

function fail(status, message) {
  return json(status, { status: 'fail', message, data: null, error: null });
}

// Framework-style validation body: no `status` key.
function invalid(errors) {
  const fields = Object.keys(errors);
  const first = errors[fields[0]][0];
  const more = fields.reduce((n, f) => n + errors[f].length, 0) - 1;
  const message = more > 0 ? `${first} (and ${more} more error${more > 1 ? 's' : ''})` : first;
  return json(422, { message, errors });
}

function text(status, body, contentType = 'text/plain; charset=utf-8', headers = {}) {
  return new Reply(status, body, { 'content-type': contentType, ...headers });
}

// Bad request syntax (target, escapes, JSON), as the panel's web server answers it.
function badRequest(message) {
  return json(400, { message });
}

function html(status, body) {
  return text(status, body, 'text/html; charset=utf-8');
}

class HttpError extends Error {
  constructor(reply) {
    super(`http ${reply.status}`);
    this.reply = reply;
  }
}

// --- validation -----------------------------------------------------------

const LABELS = {
  email: '邮箱', password: '密码', email_code: '邮箱验证码', invite_code: '邀请码',
  old_password: '旧密码', new_password: '新密码', plan_id: '订阅计划', period: '周期',
  trade_no: '订单号', method: '支付方式', subject: '主题', level: '工单级别', message: '消息',
  code: '兑换码', id: 'ID', status: '状态', event: '事件', platform: '平台',
};

// Strict enough for tests: one @, dotted labels, a 2+ letter top-level domain.
const EMAIL_RE = /^[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+(\.[A-Za-z0-9!#$%&'*+/=?^_`{|}~-]+)*@([A-Za-z0-9]([A-Za-z0-9-]*[A-Za-z0-9])?\.)+[A-Za-z]{2,}$/;

function checkRule(field, value, rule) {
  const label = LABELS[field] || field;
  const [name, arg] = rule.split(':');
  switch (name) {
    case 'required':
      return value === null || value === undefined ? `${label}不能为空` : null;
    case 'email':
      return typeof value === 'string' && EMAIL_RE.test(value) ? null : `${label}格式不正确`;
    case 'min':
      return String(value).length >= Number(arg) ? null : `${label}不能少于 ${arg} 个字符`;
    case 'max':
      return String(value).length <= Number(arg) ? null : `${label}不能超过 ${arg} 个字符`;
    case 'integer':
      return /^-?\d+$/.test(String(value)) ? null : `${label}必须是整数`;
    case 'in':
      return arg.split(',').includes(String(value)) ? null : `所选${label}无效`;
    default:
      throw new Error(`unknown rule ${rule}`);
  }
}

// rules: { field: 'required|email' }. Optional fields are checked only when present.
function validate(input, rules) {
  const errors = {};
  for (const [field, ruleText] of Object.entries(rules)) {
    const list = ruleText.split('|');
    const value = input[field];
    if (!list.includes('required') && (value === null || value === undefined)) continue;
    for (const rule of list) {
      const msg = checkRule(field, value, rule);
      if (msg) { errors[field] = [msg]; break; }
    }
  }
  if (Object.keys(errors).length) throw new HttpError(invalid(errors));
  return input;
}

// --- routing --------------------------------------------------------------

function decodeParam(seg) {
  try {
    return decodeURIComponent(seg);
  } catch {
    throw new HttpError(badRequest('Malformed percent-encoding in the request path.'));
  }
}

// The value stored under the table's own key: request text never reaches inherited
// members such as `__proto__` or `constructor`.
function own(table, key) {
  return Object.hasOwn(table, key) ? table[key] : undefined;
}

class Router {
  constructor() { this.routes = []; }

  add(method, pattern, handler, opts = {}) {
    this.routes.push({ method, pattern, parts: pattern.split('/').filter(Boolean), handler, opts });
    return this;
  }
  get(p, h, o) { return this.add('GET', p, h, o); }
  post(p, h, o) { return this.add('POST', p, h, o); }

  match(method, pathname) {
    const segs = pathname.split('/').filter(Boolean);
    const allowed = [];
    for (const r of this.routes) {
      if (r.parts.length !== segs.length) continue;
      const params = {};
      const hit = r.parts.every((p, i) => {
        if (p.startsWith(':')) { params[p.slice(1)] = decodeParam(segs[i]); return true; }
        return p === segs[i];
      });
      if (!hit) continue;
      if (r.method === method || (method === 'HEAD' && r.method === 'GET')) return { route: r, params };
      allowed.push(r.method);
    }
    return allowed.length ? { allowed } : null;
  }
}

// --- request input --------------------------------------------------------

// A body over the limit is read to its end and dropped, then answered 413 with
// `Connection: close`: closing while the client still sends would reset the connection
// before it could read the answer.
function readBody(req, limit = 1 << 20) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= limit) chunks.push(c);
    });
    req.on('end', () => {
      if (size > limit) reject(new HttpError(json(413, { message: 'Payload too large.' }, { connection: 'close' })));
      else resolve(Buffer.concat(chunks).toString('utf8'));
    });
    req.on('error', reject);
  });
}

function parseBody(raw, contentType = '') {
  if (!raw) return {};
  if (contentType.includes('application/json')) {
    let v;
    try {
      v = JSON.parse(raw);
    } catch {
      throw new HttpError(badRequest('The request body is not valid JSON.'));
    }
    return v && typeof v === 'object' && !Array.isArray(v) ? v : {};
  }
  return Object.fromEntries(new URLSearchParams(raw));
}

// The panel trims strings and turns empty strings into null before validation.
function normaliseInput(obj) {
  const out = {};
  for (const [k, v] of Object.entries(obj)) {
    if (typeof v === 'string') {
      const t = v.trim();
      out[k] = t === '' ? null : t;
    } else {
      out[k] = v;
    }
  }
  return out;
}

function send(res, reply) {
  if (res.headersSent || res.destroyed) return;
  const body = reply.body ?? '';
  const headers = { ...reply.headers };
  if (!(body instanceof Buffer) && typeof body !== 'string') throw new Error('reply body must be text or bytes');
  headers['content-length'] = Buffer.byteLength(body);
  res.writeHead(reply.status, headers);
  res.end(res.req && res.req.method === 'HEAD' ? undefined : body);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

module.exports = {
  SUCCESS_MESSAGE, Reply, HttpError, Router, own,
  json, ok, fail, invalid, badRequest, text, html, validate,
  readBody, parseBody, normaliseInput, send, sleep,
};
