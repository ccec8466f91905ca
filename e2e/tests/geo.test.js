'use strict';
// A first connect from an empty data folder with a subscription shaped like the stock panel's
// default template (a GEOIP,CN rule and a DNS fallback, which make the engine load its country
// database before it can start), with only loopback reachable.
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { withDesktop, ROOT } = require('../lib/desktop');

const { startGeoMirror } = require(path.join(ROOT, 'testing', 'stand-ins', 'engine', 'geo-mirror.js'));

const signedIn = { tray: false, signedIn: true, config: { onboardingCompleted: true } };

async function connectWithStockTemplate(d, env) {
  await d.panelRequest('POST', '/_control/config', { flavour: 'stock' });
  const app = await d.launch([], { env });
  const page = await app.mainPage(45000);
  const began = Date.now();
  const answer = await app.call(page, 'connection_start');
  return { app, page, answer, seconds: (Date.now() - began) / 1000 };
}

test('geo data shipped beside the engine: the stock template connects with no mirror', async (t) => {
  await withDesktop(t, signedIn, async (d) => {
    const { answer } = await connectWithStockTemplate(d, {});
    assert.equal(answer.ok?.state, 'Connected', JSON.stringify(answer));
    assert.match(d.diagnosticLog(), /geo data installed files=.*geoip\.metadb/);
  });
});

test('no geo data and an unreachable mirror: the connect fails at once, naming the missing data', async (t) => {
  await withDesktop(t, { ...signedIn, geo: false }, async (d) => {
    const { app, page, answer, seconds } = await connectWithStockTemplate(d, {});
    assert.match(String(answer.err?.message), /地理数据 geoip\.metadb/, JSON.stringify(answer));
    assert.ok(seconds < 30, `took ${seconds} s`);
    assert.equal((await app.invoke(page, 'connection_state')).state, 'ConnectFailed');
    assert.equal((await app.invoke(page, 'core_status')).running, false);
    assert.equal(d.diagnosticLog().match(/mihomo spawned pid=/g)?.length, 1, 'a refusal is not retried');
  });
});

test('no geo data and a slow mirror: the connect waits for the download and succeeds', async (t) => {
  const mirror = await startGeoMirror({ paceMs: 12000 });
  t.after(() => mirror.close());
  await withDesktop(t, { ...signedIn, geo: false }, async (d) => {
    const { answer, seconds } = await connectWithStockTemplate(d, { NORVEL_GEO_MIRROR_URL: `http://127.0.0.1:${mirror.port}` });
    assert.equal(answer.ok?.state, 'Connected', JSON.stringify(answer));
    assert.ok(seconds >= 10, `the download was paced over 12 s, the connect took ${seconds} s`);
    assert.equal(mirror.hits['geoip.metadb'], 1);
    assert.match(d.diagnosticLog(), /readiness wait extended/);
  });
});
