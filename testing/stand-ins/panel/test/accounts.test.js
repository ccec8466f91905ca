'use strict';

const { describe, test, before, after, beforeEach } = require('node:test');
const assert = require('node:assert/strict');
const { startPanel, DEMO } = require('../support/harness');

describe('accounts', () => {
  let panel;
  before(async () => { panel = await startPanel(); });
  after(() => panel.close());
  beforeEach(() => panel.control('POST', '/reset'));

  const sendCode = (email, scene) => panel.api('POST', '/passport/comm/sendEmailVerify', { body: { email, ...(scene ? { scene } : {}) } });
  const codeFor = async (email) => (await panel.control('GET', `/email-codes?email=${encodeURIComponent(email)}`)).code;

  test('e-mail-code sign-in with the code read from the control endpoint', async () => {
    const sent = await sendCode(DEMO.email);
    assert.equal(sent.json.data, true);
    const code = await codeFor(DEMO.email);
    assert.match(code, /^\d{6}$/);

    const again = await sendCode(DEMO.email);
    assert.equal(again.status, 400, 'a second code within the resend interval is refused');

    const wrong = await panel.api('POST', '/passport/auth/login', { body: { email: DEMO.email, email_code: code === '000000' ? '111111' : '000000' } });
    assert.equal(wrong.status, 400);
    const res = await panel.api('POST', '/passport/auth/login', { body: { email: DEMO.email, email_code: code } });
    assert.equal(res.status, 200, res.text);
    assert.equal((await panel.api('GET', '/user/info', { token: res.json.data.auth_data })).json.data.email, DEMO.email);

    const reused = await panel.api('POST', '/passport/auth/login', { body: { email: DEMO.email, email_code: code } });
    assert.equal(reused.status, 400, 'codes are single-use');
  });

  test('registration paths', async (t) => {
    const register = (body) => panel.api('POST', '/passport/auth/register', { body: { password: 'Password1', ...body } });

    await t.test('with a mailed code; the new account gets the trial plan', async () => {
      const email = 'newcomer@norvelvpn.test';
      assert.deepEqual((await sendCode(email, 'register')).json.data, { sent: true, email_verify_skip_allowed: false });
      const res = await register({ email, email_code: await codeFor(email) });
      assert.equal(res.status, 200, res.text);
      const sub = await panel.api('GET', '/user/getSubscribe', { token: res.json.data.auth_data });
      assert.equal(sub.json.data.plan.name, '免费体验');
      assert.equal((await register({ email, email_code: '123456' })).status, 400, 'wrong code');
    });

    await t.test('a chosen address may skip the code, others may not', async () => {
      const chosen = 'tester@skip.norvelvpn.test';
      assert.deepEqual((await sendCode(chosen, 'register')).json.data, { sent: false, email_verify_skip_allowed: true });
      assert.equal((await register({ email: chosen })).status, 422, 'skipping must be asked for');
      assert.equal((await register({ email: chosen, email_verify_skip: true })).status, 200);
      const other = await register({ email: 'plain@norvelvpn.test', email_verify_skip: true });
      assert.equal(other.status, 422);
      assert.equal(other.json.status, 'fail');
    });

    await t.test('an existing address is refused even with a good code', async () => {
      await sendCode(DEMO.email);
      const res = await register({ email: DEMO.email, email_code: await codeFor(DEMO.email) });
      assert.equal(res.status, 400);
    });

    await t.test('without verification, an invite code credits the inviter', async () => {
      await panel.control('POST', '/config', { is_email_verify: 0 });
      const res = await register({ email: 'invited@norvelvpn.test', invite_code: 'NV8K2QZP' });
      assert.equal(res.status, 200, res.text);
      const demo = await panel.login();
      const inv = (await panel.api('GET', '/user/invite/fetch', { token: demo.auth_data })).json.data;
      assert.equal(inv.stat[0], 4);
      assert.ok(!inv.codes.some((c) => c.code === 'NV8K2QZP'), 'the used code leaves the list');
    });

    await t.test('invite force without a code', async () => {
      await panel.control('POST', '/config', { is_email_verify: 0, is_invite_force: 1 });
      const res = await register({ email: 'forced@norvelvpn.test' });
      assert.equal(res.status, 422);
      assert.equal(res.json.status, 'fail');
    });
  });

  test('password reset, with the code limit', async () => {
    const forget = (email_code, password = 'BrandNew99') => panel.api('POST', '/passport/auth/forget', { body: { email: DEMO.email, password, email_code } });
    await sendCode(DEMO.email);
    const code = await codeFor(DEMO.email);
    const res = await forget(code);
    assert.equal(res.json.data, true);
    assert.equal((await panel.api('POST', '/passport/auth/login', { body: DEMO })).status, 400);
    assert.equal((await panel.api('POST', '/passport/auth/login', { body: { email: DEMO.email, password: 'BrandNew99' } })).status, 200);

    for (let i = 0; i < 3; i += 1) assert.equal((await forget('999999')).status, 400);
    assert.equal((await forget('999999')).status, 429);
  });

  test('password change revokes the other sessions only', async () => {
    const a = await panel.login();
    const b = await panel.login();
    const change = (old_password) => panel.api('POST', '/user/changePassword', { token: a.auth_data, body: { old_password, new_password: 'Changed123' } });
    assert.equal((await change('not-the-password')).status, 400);
    assert.equal((await change(DEMO.password)).json.data, true);
    assert.equal((await panel.api('GET', '/user/info', { token: a.auth_data })).status, 200);
    assert.equal((await panel.api('GET', '/user/info', { token: b.auth_data })).status, 401);
    await panel.login(DEMO.email, 'Changed123');
  });

  test('too many wrong passwords lock the address', async () => {
    for (let i = 0; i < 5; i += 1) {
      assert.equal((await panel.api('POST', '/passport/auth/login', { body: { ...DEMO, password: 'wrong-pass' } })).status, 400);
    }
    assert.equal((await panel.api('POST', '/passport/auth/login', { body: DEMO })).status, 429);
  });

  test('expired token: 401 by default, 403 in stock mode', async () => {
    const { auth_data: auth } = await panel.login();
    await panel.control('POST', '/expire-token', { token: auth });
    const res = await panel.api('GET', '/user/getSubscribe', { token: auth });
    assert.equal(res.status, 401);
    assert.equal(res.json.message, '未登录或登陆已过期');
    await panel.control('POST', '/config', { auth_fail_status: 403 });
    assert.equal((await panel.api('GET', '/user/getSubscribe', { token: auth })).status, 403);
  });

  test('sessions carry device fields and can be removed', async () => {
    const headers = { 'x-device-id': 'test-device-0001', 'x-device-name': 'Linux Desktop', 'x-device-platform': 'linux',
      'x-device-os-version': 'Linux', 'x-app-version': 'NorvelVPN-Desktop/1.0.0', 'user-agent': 'NorvelVPN-Desktop/1.0.0 (Linux)' };
    const me = await panel.login(DEMO.email, DEMO.password, headers);
    const other = await panel.login();
    const list = (await panel.api('GET', '/user/getActiveSession', { token: me.auth_data })).json.data;
    const platforms = new Set(list.map((s) => s.platform).filter(Boolean));
    for (const p of ['android', 'ios', 'windows', 'macos', 'linux']) assert.ok(platforms.has(p), p);
    const mine = list.filter((s) => s.is_current);
    assert.equal(mine.length, 1);
    assert.equal(mine[0].device_id, 'test-device-0001');
    assert.equal(mine[0].user_agent, headers['user-agent']);
    assert.match(mine[0].last_used_at, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$/);

    const raw = await panel.control('GET', `/sessions?email=${encodeURIComponent(DEMO.email)}`);
    const otherId = raw.find((s) => `Bearer ${s.token}` === other.auth_data).id;
    const body = { id: String(otherId), session_id: String(otherId), device_id: String(otherId) };
    assert.equal((await panel.api('POST', '/user/removeActiveSession', { token: me.auth_data, body })).json.data, true);
    assert.equal((await panel.api('GET', '/user/info', { token: other.auth_data })).status, 401);

    const devices = (await panel.api('GET', '/user/device/fetch', { token: me.auth_data })).json.data;
    assert.equal(devices.length, list.length - 1);
    assert.ok(devices.every((d) => Number.isInteger(d.last_used_at)));
    const byDevice = await panel.api('POST', '/user/device/remove', { token: me.auth_data, body: { device_id: 'A1B2C3D4E5F6A7B8' } });
    assert.equal(byDevice.json.data, true);
    assert.equal((await panel.api('GET', '/user/device/fetch', { token: me.auth_data })).json.data.length, devices.length - 2,
      'both sessions of the phone go, whatever the case of its id');
    assert.equal((await panel.api('POST', '/user/device/remove', { token: me.auth_data, body: { id: '99999' } })).status, 400);
  });
});
