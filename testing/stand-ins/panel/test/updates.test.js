'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const { startPanel } = require('../support/harness');

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

describe('updates', () => {
  let panel;
  let info;
  before(async () => { panel = await startPanel(); });
  after(() => panel.close());
  beforeEach(async () => {
    await panel.control('POST', '/reset');
    const res = await panel.api('GET', '/client/app/getVersion', { query: { platform: 'linux', versionName: '1.0.0', versionCode: 10000 } });
    info = res.json.data;
  });

  const download = async (source) => {
    const res = await fetch(info.sources.find((s) => s.name === source).url);
    return { status: res.status, length: Number(res.headers.get('content-length')), body: Buffer.from(await res.arrayBuffer()) };
  };

  test('the version record lists mirrors whose files match its digest', async () => {
    assert.equal(info.fileName, 'norvel-desktop_1.1.0_amd64.deb');
    assert.deepEqual(info.sources.map((s) => [s.name, s.priority]), [['primary', 0], ['mirror', 1]]);
    for (const s of ['primary', 'mirror']) {
      const d = await download(s);
      assert.equal(d.status, 200);
      assert.equal(d.length, info.fileSize);
      assert.equal(sha256(d.body), info.sha256);
    }
  });

  test('forced below the minimum; nothing for the latest or an unknown platform', async () => {
    const get = async (query) => (await panel.api('GET', '/client/app/getVersion', { query })).json.data;
    assert.equal(info.forceUpdate, false);
    assert.equal((await get({ platform: 'macos', versionName: '0.8.0', versionCode: 800 })).forceUpdate, true);
    assert.equal((await get({ platform: 'macos', versionName: '1.1.0' })).updateAvailable, false, 'code derived from the name');
    assert.deepEqual(await get({ platform: 'amiga', versionName: '1.0.0', versionCode: 10000 }), { updateAvailable: false });
  });

  test('mirror modes', async () => {
    const mode = (m, extra = {}) => panel.control('POST', '/mirror', { source: 'mirror', mode: m, ...extra });

    await mode('fail');
    assert.equal((await download('mirror')).status, 503);
    await mode('missing');
    assert.equal((await download('mirror')).status, 404);
    assert.equal((await download('primary')).status, 200, 'the other source is untouched');

    await mode('corrupt');
    const bad = await download('mirror');
    assert.equal(bad.body.length, info.fileSize);
    assert.notEqual(sha256(bad.body), info.sha256);

    await mode('drop');
    await assert.rejects(download('mirror'));

    await mode('slow', { chunk_delay_ms: 40, chunk_bytes: 128 * 1024 });
    const t0 = Date.now();
    const slow = await download('mirror');
    assert.equal(sha256(slow.body), info.sha256);
    assert.ok(Date.now() - t0 >= 40 * (Math.ceil(info.fileSize / (128 * 1024)) - 1), 'paced');

    await mode('hang');
    await assert.rejects(fetch(info.sources[1].url, { signal: AbortSignal.timeout(300) }), { name: 'TimeoutError' });
  });

  test('no_length sends the same bytes chunked, without a length', async () => {
    const mode = (m) => panel.control('POST', '/mirror', { source: 'primary', mode: m, no_length: true, chunk_delay_ms: 1 });
    for (const m of ['ok', 'slow']) {
      await mode(m);
      const res = await fetch(info.sources[0].url);
      assert.equal(res.headers.get('content-length'), null, m);
      assert.equal(res.headers.get('transfer-encoding'), 'chunked', m);
      assert.equal(sha256(Buffer.from(await res.arrayBuffer())), info.sha256, m);
    }
  });

  test('reports are kept for inspection', async () => {
    const body = { event: 'download_failed', platform: 'linux', versionName: '1.0.0', versionCode: 10000, errorCode: 'HTTP 503', sourceName: 'mirror' };
    const res = await panel.api('POST', '/client/app/update/report', { body, headers: { 'user-agent': 'NorvelVPN-Desktop/1.0.0 (Linux)' } });
    assert.equal(res.json.data, true);
    const [kept] = await panel.control('GET', '/reports');
    assert.deepEqual({ ...kept, received_at: 0 }, { ...body, user_agent: 'NorvelVPN-Desktop/1.0.0 (Linux)', received_at: 0 });
  });
});
