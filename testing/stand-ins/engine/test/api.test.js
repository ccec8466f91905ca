'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const YAML = require('yaml');
const { startEngine, openListener, hangingPort, freePort, canConnect, LOOPBACK } = require('../test-support/harness');

const SLASHED = 'JP/02 東京 🚀';
const enc = encodeURIComponent;

async function profileFor(t) {
  const open = await openListener(t);
  const closed = await freePort();
  const hanging = await hangingPort(t);
  const node = (name, port) => ({ name, type: 'ss', server: LOOPBACK, port, cipher: 'aes-128-gcm', password: 'p' });
  return {
    proxies: [node('HK 01', open), node(SLASHED, closed), node('US 100%', hanging)],
    'proxy-groups': [
      { name: 'PROXY', type: 'select', proxies: ['HK 01', SLASHED, 'US 100%'] },
      { name: 'Auto', type: 'url-test', proxies: ['HK 01', SLASHED] },
      { name: 'Balance', type: 'load-balance', proxies: ['HK 01', SLASHED] },
      { name: 'Dead', type: 'select', proxies: [SLASHED, 'US 100%'] },
    ],
    rules: ['MATCH,PROXY'],
  };
}

test('controller API', async (t) => {
  const profile = await profileFor(t);
  const eng = await startEngine(t, { profile });

  await t.test('auth and routing', async () => {
    const good = `Bearer ${eng.secret}`;
    const cases = [
      { name: 'no header', headers: {}, status: 401 },
      { name: 'wrong secret', headers: { Authorization: 'Bearer nope' }, status: 401 },
      { name: 'lower-case scheme', headers: { Authorization: `bearer ${eng.secret}` }, status: 401 },
      { name: 'two spaces', headers: { Authorization: `Bearer  ${eng.secret}` }, status: 401 },
      { name: 'token query on plain HTTP', path: `/version?token=${eng.secret}`, headers: {}, status: 401 },
      { name: 'good secret', headers: { Authorization: good }, status: 200 },
      { name: 'unknown path needs no auth', path: '/nope', headers: {}, status: 404, text: '404 page not found\n' },
      { name: 'wrong method after auth', method: 'POST', headers: { Authorization: good }, status: 405, text: '' },
    ];
    for (const c of cases) {
      const r = await eng.api(c.method || 'GET', c.path || '/version', { auth: false, headers: c.headers });
      assert.equal(r.status, c.status, c.name);
      if (c.status === 401) assert.deepEqual(r.json, { message: 'Unauthorized' }, c.name);
      if (c.text !== undefined) assert.equal(r.text, c.text, c.name);
    }
  });

  await t.test('CORS preflight is answered before auth', async () => {
    const r = await eng.api('OPTIONS', '/proxies', {
      auth: false,
      headers: { Origin: 'http://ui.local', 'Access-Control-Request-Method': 'PUT', 'Access-Control-Request-Headers': 'authorization,content-type' },
    });
    assert.equal(r.status, 204);
    assert.equal(r.headers['access-control-allow-origin'], '*');
    assert.equal(r.headers['access-control-max-age'], '300');
  });

  await t.test('/version', async () => {
    const r = await eng.api('GET', '/version');
    assert.match(r.headers['content-type'], /^application\/json/);
    assert.deepEqual(Object.keys(r.json).sort(), ['meta', 'version']);
    assert.equal(r.json.meta, true);
    assert.match(r.json.version, /^v1\.19\.\d+$/);
  });

  await t.test('/proxies shape', async () => {
    const { proxies } = (await eng.api('GET', '/proxies')).json;
    const types = Object.fromEntries(Object.entries(proxies).map(([k, v]) => [k, v.type]));
    assert.deepEqual(
      { DIRECT: types.DIRECT, REJECT: types.REJECT, PROXY: types.PROXY, Auto: types.Auto, Balance: types.Balance, 'HK 01': types['HK 01'] },
      { DIRECT: 'Direct', REJECT: 'Reject', PROXY: 'Selector', Auto: 'URLTest', Balance: 'LoadBalance', 'HK 01': 'Shadowsocks' },
    );
    assert.deepEqual(proxies.GLOBAL.all, ['DIRECT', 'REJECT', 'HK 01', SLASHED, 'US 100%', 'PROXY', 'Auto', 'Balance', 'Dead']);
    assert.equal(proxies.GLOBAL.now, 'DIRECT');
    assert.deepEqual(proxies.PROXY.all, ['HK 01', SLASHED, 'US 100%']);
    assert.equal(proxies.PROXY.now, 'HK 01');
    assert.equal(proxies.Balance.now, undefined);
    assert.equal(proxies.PROXY.id, undefined, 'groups carry no id');
    assert.equal(typeof proxies['HK 01'].id, 'string');
    assert.deepEqual(proxies['HK 01'].history, []);
    assert.equal(proxies['HK 01'].alive, true);

    const one = await eng.api('GET', `/proxies/${enc(SLASHED)}`);
    assert.equal(one.status, 200);
    assert.equal(one.json.name, SLASHED);
    const missing = await eng.api('GET', '/proxies/hk%2001');
    assert.equal(missing.status, 404);
    assert.deepEqual(missing.json, { message: 'Resource not found' });
  });

  await t.test('select', async () => {
    const cases = [
      { group: 'PROXY', body: { name: SLASHED }, status: 204 },
      { group: 'Nope', body: { name: 'HK 01' }, status: 404, message: 'Resource not found' },
      { group: 'PROXY', body: 'not json', status: 400, message: 'Body invalid' },
      { group: 'PROXY', body: { name: 'DIRECT' }, status: 400, message: 'Selector update error: proxy not exist' },
      { group: 'HK 01', body: { name: 'HK 01' }, status: 400, message: 'Must be a Selector' },
      { group: 'Balance', body: { name: 'HK 01' }, status: 400, message: 'Must be a Selector' },
      { group: 'Auto', body: { name: SLASHED }, status: 204 },
    ];
    for (const c of cases) {
      const r = await eng.api('PUT', `/proxies/${enc(c.group)}`, { body: c.body, headers: { 'Content-Type': 'application/json' } });
      assert.equal(r.status, c.status, `${c.group} ${JSON.stringify(c.body)}`);
      if (c.message) assert.deepEqual(r.json, { message: c.message });
      else assert.equal(r.text, '');
    }
    const { proxies } = (await eng.api('GET', '/proxies')).json;
    assert.equal(proxies.PROXY.now, SLASHED);
    assert.equal(proxies.Auto.fixed, SLASHED);
    assert.equal((await eng.api('DELETE', '/proxies/Auto')).status, 204);
    assert.equal((await eng.api('GET', '/proxies/Auto')).json.fixed, '');
    assert.equal((await eng.api('DELETE', '/proxies/PROXY')).status, 400);
    assert.equal((await eng.api('PUT', '/proxies/PROXY', { body: { name: 'HK 01' } })).status, 204);
  });

  await t.test('delay tests', async () => {
    const q = (name, timeout = '5000', extra = '') => `/proxies/${enc(name)}/delay?url=${enc('https://www.gstatic.com/generate_204')}&timeout=${timeout}${extra}`;
    const cases = [
      { name: 'HK 01', status: 200 },
      { name: SLASHED, status: 503, body: { message: 'An error occurred in the delay test' } },
      { name: 'US 100%', timeout: '300', status: 504, body: { message: 'Timeout' } },
      { name: 'HK 01', timeout: '0', status: 504, body: { message: 'Timeout' } },
      { name: 'PROXY', status: 200 },
      { name: 'Nope', status: 404, body: { message: 'Resource not found' } },
    ];
    for (const c of cases) {
      const r = await eng.api('GET', q(c.name, c.timeout));
      assert.equal(r.status, c.status, `${c.name} timeout=${c.timeout}`);
      if (c.body) assert.deepEqual(r.json, c.body);
      else assert.ok(Number.isInteger(r.json.delay) && r.json.delay >= 1);
    }
    for (const timeout of ['', 'abc', '32768', '1.5']) {
      const r = await eng.api('GET', q('HK 01', timeout));
      assert.equal(r.status, 400, `timeout=${timeout}`);
      assert.deepEqual(r.json, { message: 'Body invalid' });
    }
    assert.equal((await eng.api('GET', q('HK 01', '5000', '&expected=2xx'))).status, 400);
    assert.equal((await eng.api('GET', `/proxies/HK%2001/delay?url=ftp%3A%2F%2Fx&timeout=5000`)).status, 503);

    const { proxies } = (await eng.api('GET', '/proxies')).json;
    const delays = (n) => proxies[n].history.map((h) => h.delay);
    assert.equal(delays('HK 01').length, 3, 'every valid call is recorded; 400s are not');
    assert.ok(delays('HK 01')[0] > 0);
    assert.deepEqual(delays('HK 01').slice(1), [0, 0], 'failures are recorded as 0, newest last');
    assert.deepEqual(delays(SLASHED), [0]);
    assert.equal(proxies[SLASHED].alive, false);
    assert.equal(delays('PROXY').length, 1, 'a group test is recorded on the group');
    assert.match(proxies['HK 01'].history[0].time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?(Z|[+-]\d\d:\d\d)$/);
    assert.ok(proxies['HK 01'].extra['https://www.gstatic.com/generate_204']);

    const g = await eng.api('GET', `/group/Auto/delay?url=${enc('http://x/')}&timeout=2000`);
    assert.equal(g.status, 200);
    assert.deepEqual(Object.keys(g.json), ['HK 01'], 'only members that answered');
    const dead = await eng.api('GET', `/group/Dead/delay?url=${enc('http://x/')}&timeout=300`);
    assert.equal(dead.status, 504);
    assert.deepEqual(dead.json, { message: 'get delay: all proxies timeout' });
    assert.equal((await eng.api('GET', `/group/${enc('HK 01')}/delay?url=x&timeout=10`)).status, 404);
  });

  await t.test('/configs and PATCH', async () => {
    const c = (await eng.api('GET', '/configs')).json;
    assert.equal(c['mixed-port'], eng.mixedPort);
    assert.equal(c.mode, 'rule');
    assert.equal(c['log-level'], 'info');
    assert.equal(c['allow-lan'], false);
    for (const k of ['dns', 'secret', 'external-controller', 'proxies']) assert.equal(k in c, false, k);
    assert.equal(typeof c['geox-url'], 'object');

    assert.equal((await eng.api('PATCH', '/configs', { body: { mode: 'GLOBAL' } })).status, 204);
    assert.equal((await eng.api('GET', '/configs')).json.mode, 'global');
    for (const body of [{ mode: 'fast' }, { 'log-level': 'loud' }, { 'mixed-port': '1' }, 'x']) {
      assert.equal((await eng.api('PATCH', '/configs', { body })).status, 400, JSON.stringify(body));
    }
    assert.equal((await eng.api('PATCH', '/configs', { body: { mode: 'rule' } })).status, 204);
  });

  await t.test('providers', async () => {
    const { providers } = (await eng.api('GET', '/providers/proxies')).json;
    assert.equal(providers.default.vehicleType, 'Compatible');
    assert.deepEqual(providers.PROXY.proxies.map((p) => p.name), ['HK 01', SLASHED, 'US 100%']);
    assert.deepEqual((await eng.api('GET', '/providers/rules')).json, { providers: {} });
    assert.equal((await eng.api('PUT', '/providers/proxies/PROXY')).status, 204);
    assert.equal((await eng.api('PUT', '/providers/proxies/nope')).status, 404);
  });

  await t.test('WebSocket auth and /logs level check happen before the upgrade', async () => {
    const refused = (p, opts) => eng.ws(p, opts).then(() => null, (e) => e.status);
    assert.equal(await refused('/logs?level=loud'), 400);
    assert.equal(await refused('/traffic', { auth: false }), 401);
    assert.equal(await refused('/traffic?token=wrong', { auth: false }), 401);
    const s = await eng.ws(`/traffic?token=${eng.secret}`, { auth: false });
    await s.until((f) => f.length >= 1);
    assert.deepEqual(Object.keys(s.frames[0]).slice(0, 2), ['up', 'down']);
    s.close();
  });
});

test('PUT /configs', async (t) => {
  const eng = await startEngine(t, { profile: await profileFor(t) });
  const reload = (body, force = true) => eng.api('PUT', `/configs${force ? '?force=true' : ''}`, { body });
  const write = (name, text) => {
    const p = path.join(eng.home, name);
    fs.writeFileSync(p, text);
    return p;
  };

  await t.test('refusals', async () => {
    const outside = path.join(path.dirname(eng.home), 'elsewhere.yaml');
    const cases = [
      { body: 'nope', message: 'Body invalid' },
      { body: { path: 'relative.yaml' }, message: 'path is not a absolute path' },
      { body: { path: outside }, message: `path is not subpath of home directory or SAFE_PATHS: ${outside} \n allowed paths: [${eng.home}]` },
      { body: { path: path.join(eng.home, 'missing.yaml') }, message: `stat ${path.join(eng.home, 'missing.yaml')}: no such file or directory` },
      { body: { path: write('bad.yaml', 'mode: fast\n') }, message: 'invalid mode' },
      { body: { payload: 'proxy-groups:\n  - {name: G, type: select, proxies: [X]}\n' }, message: "proxy group[0]: G: 'X' not found" },
    ];
    for (const c of cases) {
      const r = await reload(c.body);
      assert.equal(r.status, 400, JSON.stringify(c.body));
      assert.deepEqual(r.json, { message: c.message });
    }
  });

  await t.test('force re-binds listeners; the controller stays', async () => {
    await eng.api('PUT', '/proxies/PROXY', { body: { name: SLASHED } });
    const next = await freePort();
    const doc = YAML.parse(fs.readFileSync(eng.file, 'utf8'));
    const file = write('subscription.yaml', YAML.stringify({ ...doc, 'mixed-port': next, secret: 'other', 'external-controller': '127.0.0.1:1' }));

    assert.equal((await reload({ path: file }, false)).status, 204);
    assert.equal((await eng.api('GET', '/configs')).json['mixed-port'], eng.mixedPort, 'without force the ports stay');

    assert.equal((await reload({ path: file })).status, 204);
    assert.equal((await eng.api('GET', '/configs')).json['mixed-port'], next);
    assert.deepEqual([await canConnect(next), await canConnect(eng.mixedPort)], [true, false], 'really moved');
    assert.equal((await eng.api('GET', '/proxies/PROXY')).json.now, SLASHED, 'selection restored by group name');

    const noMixed = { ...doc };
    delete noMixed['mixed-port'];
    assert.equal((await reload({ payload: YAML.stringify(noMixed) })).status, 204);
    assert.equal((await eng.api('GET', '/configs')).json['mixed-port'], 0, 'no mixed-port closes the listener');

    assert.equal((await reload({})).status, 204, 'empty body re-reads the -f file');
    assert.equal((await eng.api('GET', '/configs')).json['mixed-port'], eng.mixedPort);
    assert.equal((await eng.api('GET', '/version')).status, 200, 'the secret is still the original one');
  });
});
