'use strict';
// Sign-in, registration, password reset and e-mail codes (no auth).

const crypto = require('node:crypto');
const { ok, fail, validate } = require('../http');
const { now, newUser, HOUR, GB } = require('../state');
const { subscribeUrl } = require('../subscription');

const truthy = (v) => v === true || v === 1 || v === '1' || v === 'true';

function authPayload(ctx, user) {
  const session = ctx.state.createSession(user, ctx.headers);
  return {
    token: user.token,
    auth_data: `Bearer ${session.token}`,
    is_admin: user.is_admin,
    subscribe_url: subscribeUrl(ctx, user),
  };
}

function login(ctx) {
  const { state } = ctx;
  const byCode = ctx.input.password == null && ctx.input.email_code != null;
  const input = validate(ctx.input, byCode ? { email: 'required|email' } : { email: 'required|email', password: 'required|min:8' });
  const email = input.email.toLowerCase();
  const { login_max_failures: maxFail, login_lock_minutes: lockMin } = state.config;

  const fails = state.loginFailures[email];
  if (fails && fails.count >= maxFail && fails.last + lockMin * 60 > now()) {
    return fail(429, `密码错误次数过多，请 ${lockMin} 分钟后再试`);
  }
  const user = state.userByEmail(email);
  if (byCode) {
    if (!state.takeEmailCode(email, input.email_code)) return fail(400, '邮箱验证码有误');
    if (!user) return fail(400, '邮箱或密码错误');
  } else if (!user || user.password !== input.password) {
    const f = state.loginFailures[email] || { count: 0, last: 0 };
    state.loginFailures[email] = { count: f.count + 1, last: now() };
    return fail(400, '邮箱或密码错误');
  }
  if (user.banned) return fail(400, '该账户已被停止使用');
  delete state.loginFailures[email];
  return ok(authPayload(ctx, user));
}

function register(ctx) {
  const { state } = ctx;
  const cfg = state.config;
  const input = validate(ctx.input, { email: 'required|email', password: 'required|min:8' });
  const email = input.email.toLowerCase();
  if (cfg.is_invite_force && !input.invite_code) return fail(422, '必须使用邀请码才可以注册');
  if (cfg.is_email_verify) {
    const skip = truthy(input.email_verify_skip) && state.skipVerifyAllowed(email);
    if (!skip) {
      if (!input.email_code) return fail(422, '邮箱验证码不能为空');
      if (!state.takeEmailCode(email, input.email_code)) return fail(400, '邮箱验证码有误');
    }
  }
  if (state.userByEmail(email)) return fail(400, '邮箱已在系统中存在');

  let inviter = null;
  if (input.invite_code) {
    const code = state.inviteCodes.find((c) => c.code === input.invite_code && !c.status);
    if (!code && cfg.is_invite_force) return fail(400, '邀请码无效');
    if (code) {
      code.status = true;
      code.updated_at = now();
      inviter = code.user_id;
    }
  }

  const t = now();
  const user = newUser({ id: state.nextId('user'), email, password: input.password, invite_user_id: inviter, created_at: t }, t);
  const trial = state.plan(cfg.try_out_plan_id);
  if (trial && cfg.try_out_hours > 0) {
    Object.assign(user, { plan_id: trial.id, transfer_enable: trial.transfer_enable * GB, expired_at: t + cfg.try_out_hours * HOUR });
  }
  state.users.push(user);
  return ok(authPayload(ctx, user));
}

function forget(ctx) {
  const { state } = ctx;
  const input = validate(ctx.input, { email: 'required|email', password: 'required|min:8', email_code: 'required' });
  const email = input.email.toLowerCase();
  const t = now();
  const recent = (state.forgetFailures[email] || []).filter((at) => at > t - 300);
  if (recent.length >= 3) return fail(429, '验证码错误次数过多，请 5 分钟后再试');
  if (!state.takeEmailCode(email, input.email_code)) {
    state.forgetFailures[email] = [...recent, t];
    return fail(400, '邮箱验证码有误');
  }
  const user = state.userByEmail(email);
  if (!user) return fail(400, '该邮箱不存在系统中');
  user.password = input.password;
  delete state.forgetFailures[email];
  delete state.loginFailures[email];
  return ok(true);
}

function sendEmailVerify(ctx) {
  const { state } = ctx;
  const input = validate(ctx.input, { email: 'required|email' });
  const email = input.email.toLowerCase();
  const forRegister = input.scene === 'register';
  if (forRegister && state.skipVerifyAllowed(email)) return ok({ sent: false, email_verify_skip_allowed: true });

  const t = now();
  const prev = state.emailCodes[email];
  if (prev && prev.sent_at + state.config.email_code_resend_interval > t) return fail(400, '验证码已发送，请过一会儿再请求');
  const code = String(crypto.randomInt(0, 1000000)).padStart(6, '0');
  state.emailCodes[email] = { email, code, scene: input.scene || null, sent_at: t, expires_at: t + state.config.email_code_ttl };
  return ok(forRegister ? { sent: true, email_verify_skip_allowed: false } : true);
}

module.exports = (router) => {
  router.post('/api/v1/passport/auth/login', login);
  router.post('/api/v1/passport/auth/register', register);
  router.post('/api/v1/passport/auth/forget', forget);
  router.post('/api/v1/passport/comm/sendEmailVerify', sendEmailVerify);
};
