'use strict';
// Subscription download, version check, update reports, installer downloads and small static pages.

const crypto = require('node:crypto');
const { ok, fail, text, html, validate, own, Reply, sleep } = require('../http');
const { now } = require('../state');
const { render } = require('../subscription');

// --- subscription -------------------------------------------------------------

function subscribe(ctx) {
  const { state } = ctx;
  const token = ctx.params.token ?? ctx.input.token;
  if (!token) return fail(403, 'token is null');
  const user = state.userBySubscribeToken(token);
  if (!user) return fail(403, 'token is error');
  if (!state.userAvailable(user)) return text(403, '');
  const { format, body } = render(state, user, ctx.base, ctx.input.flag ?? ctx.headers['user-agent']);
  const headers = {
    'subscription-userinfo': `upload=${user.u}; download=${user.d}; total=${user.transfer_enable}; expire=${user.expired_at ?? ''}`,
  };
  if (format === 'base64') return text(200, body, 'text/plain; charset=utf-8', headers);
  return text(200, body, 'text/yaml; charset=utf-8', {
    ...headers,
    'profile-update-interval': '24',
    'content-disposition': `attachment;filename*=UTF-8''${encodeURIComponent(state.config.app_name)}`,
  });
}

// --- updates --------------------------------------------------------------------

// Installer bytes are derived from the file name, so a digest stays valid across resets.
const artifacts = new Map();
function artifact(fileName, size) {
  const key = `${fileName}:${size}`;
  if (!artifacts.has(key)) {
    const bytes = Buffer.alloc(size);
    let block = crypto.createHash('sha256').update(fileName).digest();
    for (let off = 0; off < size; off += block.length) {
      block.copy(bytes, off);
      block = crypto.createHash('sha256').update(block).digest();
    }
    artifacts.set(key, { bytes, sha256: crypto.createHash('sha256').update(bytes).digest('hex') });
  }
  return artifacts.get(key);
}

const versionCode = (name) => {
  const [a, b, c] = String(name).split('.').map((x) => (/^\d+$/.test(x) ? Number(x) : 0));
  return (a || 0) * 10000 + (b || 0) * 100 + (c || 0);
};

function getVersion(ctx) {
  const { state, base } = ctx;
  // versionName alone is enough: the code is derived from it the way the client does
  const input = validate(ctx.input, { platform: 'required', versionCode: ctx.input.versionName == null ? 'required|integer' : 'integer' });
  const code = input.versionCode != null ? Number(input.versionCode) : versionCode(input.versionName);
  const rel = own(state.updates, String(input.platform).toLowerCase());
  if (!rel) return ok({ updateAvailable: false });
  if (code >= rel.latestVersionCode) {
    return ok({ updateAvailable: false, latestVersionName: rel.latestVersionName, latestVersionCode: rel.latestVersionCode });
  }
  const art = artifact(rel.fileName, rel.fileSizeBytes);
  const file = encodeURIComponent(rel.fileName);
  return ok({
    updateAvailable: true,
    latestVersionName: rel.latestVersionName,
    latestVersionCode: rel.latestVersionCode,
    forceUpdate: rel.forceUpdate || code < rel.minSupportedVersionCode,
    minSupportedVersionCode: rel.minSupportedVersionCode,
    title: rel.title,
    changelog: rel.changelog,
    fileName: rel.fileName,
    fileSize: art.bytes.length,
    sha256: rel.sha256 || art.sha256,
    downloadSiteUrl: rel.downloadSiteUrl,
    installGuideUrl: rel.installGuideUrl,
    sources: [
      { name: 'primary', url: `${base}/downloads/primary/${file}`, priority: 0, region: 'cn' },
      { name: 'mirror', url: `${base}/downloads/mirror/${file}`, priority: 1, region: 'global' },
    ],
  });
}

function report(ctx) {
  const input = validate(ctx.input, { event: 'required', platform: 'required' });
  const { event, platform, versionName = null, versionCode: code = null, errorCode = null, sourceName = null } = input;
  ctx.state.reports.push({ event, platform, versionName, versionCode: code, errorCode, sourceName,
    user_agent: ctx.headers['user-agent'] || null, received_at: now() });
  return ok(true);
}

// Mirror modes: ok, slow (chunks with pauses), fail (503), missing (404),
// corrupt (same size, wrong bytes), drop (connection cut mid-body), hang (never answers).
async function download(ctx) {
  const { state, res } = ctx;
  const mirror = own(state.mirrors, ctx.params.source);
  const rel = Object.values(state.updates).find((r) => r.fileName === ctx.params.file);
  if (!mirror || !rel) return text(404, 'not found');
  const { mode = 'ok', chunk_delay_ms: pause = 150, chunk_bytes: chunk = 32 * 1024, no_length: noLength = false } = mirror;
  if (mode === 'fail') return text(503, 'mirror unavailable');
  if (mode === 'missing') return text(404, 'not found');
  if (mode === 'hang') { ctx.hold(); return null; }
  let bytes = artifact(rel.fileName, rel.fileSizeBytes).bytes;
  if (mode === 'corrupt') {
    bytes = Buffer.from(bytes);
    bytes[bytes.length >> 1] ^= 0xff;
  }
  // no_length: a chunked body that states no length up front
  const headers = { 'content-type': 'application/octet-stream', ...(noLength ? {} : { 'content-length': bytes.length }) };
  if ((mode === 'ok' || mode === 'corrupt') && !noLength) return new Reply(200, bytes, headers);
  res.writeHead(200, headers);
  if (mode === 'ok' || mode === 'corrupt') {
    res.end(bytes);
    return null;
  }
  if (mode === 'drop') {
    res.write(bytes.subarray(0, bytes.length >> 1), () => res.destroy());
    return null;
  }
  for (let off = 0; off < bytes.length && !res.destroyed; off += chunk) {
    res.write(bytes.subarray(off, off + chunk));
    await sleep(pause);
  }
  res.end();
  return null;
}

// --- small static pages -----------------------------------------------------------

const LEGAL = {
  tos: ['服务条款', '使用本服务即表示您同意遵守当地法律法规，不得利用本服务从事违法活动。'],
  privacy: ['隐私政策', '我们仅收集提供服务所必需的信息（邮箱、订单记录），不记录您的访问内容。'],
};

function legal(ctx) {
  const doc = own(LEGAL, ctx.params.doc);
  if (!doc) return html(404, '<h1>404</h1>');
  return html(200, `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${doc[0]}</title></head><body><h1>${doc[0]}</h1><p>${doc[1]}</p></body></html>`);
}

function avatar(ctx) {
  const hue = parseInt(ctx.params.file.slice(0, 6), 16) % 360 || 0;
  return text(200, `<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64"><rect width="64" height="64" fill="hsl(${hue},60%,55%)"/></svg>`, 'image/svg+xml');
}

module.exports = (router) => {
  router.get('/api/v1/client/subscribe', subscribe);
  router.get('/s/:token', subscribe);
  router.get('/api/v1/client/app/getVersion', getVersion);
  router.post('/api/v1/client/app/update/report', report);
  router.get('/downloads/:source/:file', download);
  router.get('/generate_204', () => new Reply(204, ''));
  router.get('/legal/:doc', legal);
  router.get('/avatar/:file', avatar);
};
