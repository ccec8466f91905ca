'use strict';
// The page bridge script (src/shell/assets/bridge.js) run in a bare context
// with a recording QWebChannel, so what reaches the native side is seen.
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const vm = require('node:vm');

const SCRIPT = fs.readFileSync(path.join(__dirname, '../../../src/shell/assets/bridge.js'), 'utf8');

function loadBridge() {
  const sent = [];
  const native = {
    replied: { connect(fn) { native.reply = fn; } },
    event: { connect() {} },
    invoke(id, command, args) {
      sent.push({ command, args });
      native.reply(id, 0, 'null');
    },
    fetch(id, request) {
      sent.push({ fetch: request });
      native.reply(id, 0, '{}');
    },
  };
  const context = {
    location: { protocol: 'app:' },
    qt: { webChannelTransport: {} },
    QWebChannel: function (transport, ready) { ready({ objects: { norvel: native } }); },
    setTimeout,
    console,
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(`${SCRIPT}({platform: 'linux', serviceBases: []});`, context);
  return { bridge: context.window.__NORVEL__, sent };
}

function deep(levels) {
  let value = {};
  for (let i = 0; i < levels; i += 1) value = { inner: value };
  return value;
}

const cyclic = {};
cyclic.self = cyclic;

// Whatever the page passes, a call answers through its promise: arguments
// that cannot be sent reject it and nothing reaches the native side.
const UNSENDABLE = [
  ['an object 20 000 levels deep', deep(20000)],
  ['a cycle', cyclic],
  ['a BigInt', { amount: 10n }],
];

for (const [what, args] of UNSENDABLE) {
  test(`invoke and fetch with ${what} reject instead of throwing`, async () => {
    const { bridge, sent } = loadBridge();
    let invoked;
    assert.doesNotThrow(() => { invoked = bridge.invoke('settings_update', args); });
    await assert.rejects(invoked, (reason) => typeof reason === 'string' && reason.startsWith('invalid args for command `settings_update`: '));
    let fetched;
    assert.doesNotThrow(() => { fetched = bridge.fetch({ url: 'x', body: args }); });
    await assert.rejects(fetched, (reason) => typeof reason === 'string' && reason.startsWith('invalid args for fetch: '));
    assert.deepEqual(sent, []);
  });
}

test('arguments that can be sent still go through', async () => {
  const { bridge, sent } = loadBridge();
  assert.equal(await bridge.invoke('settings_get'), null);
  assert.deepEqual(sent, [{ command: 'settings_get', args: '{}' }]);
});
