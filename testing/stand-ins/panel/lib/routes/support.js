'use strict';
// Guest config, notices, tickets, invitations and gift cards.

const crypto = require('node:crypto');
const { ok, fail, json, validate } = require('../http');
const { now, DAY } = require('../state');

const AUTH = { auth: true };

function expand(v, base) {
  return typeof v === 'string' ? v.replaceAll('{base}', base) : v;
}

function guestConfig(ctx) {
  const c = ctx.state.config;
  const e = (v) => expand(v, ctx.base);
  return ok({
    tos_url: e(c.tos_url), privacy_url: e(c.privacy_url),
    telegram_discuss_link: e(c.telegram_discuss_link), telegram_customer_service: e(c.telegram_customer_service),
    is_email_verify: c.is_email_verify, is_invite_force: c.is_invite_force, email_whitelist_suffix: c.email_whitelist_suffix,
    is_captcha: c.is_captcha, captcha_type: c.captcha_type, recaptcha_site_key: null, recaptcha_v3_site_key: null,
    turnstile_site_key: null, recaptcha_v3_score_threshold: 0.5, app_description: c.app_description,
    app_url: e(c.app_url), logo: e(c.logo), is_recaptcha: c.is_captcha,
  });
}

function noticeFetch(ctx) {
  const { state, input } = ctx;
  const page = Math.max(1, Number(input.page ?? input.current ?? 1) || 1);
  const size = state.config.notice_page_size;
  const visible = state.notices.filter((n) => n.show).sort((a, b) => a.sort - b.sort || b.id - a.id);
  const data = visible.slice((page - 1) * size, page * size)
    .map(({ id, title, content, show, img_url, tags, sort, created_at, updated_at }) => ({ id, title, content, show, img_url, tags, sort, created_at, updated_at }));
  return json(200, { data, total: visible.length });
}

// --- tickets ----------------------------------------------------------------

function ticketView(t, withMessages) {
  const last = t.messages[t.messages.length - 1];
  return {
    id: t.id, user_id: t.user_id, subject: t.subject, level: t.level, status: t.status, reply_status: t.reply_status,
    message: withMessages ? t.messages.map((m) => ({ ...m, ticket_id: t.id })) : null,
    last_reply: last ? last.message : null, created_at: t.created_at, updated_at: t.updated_at,
  };
}

const myTicket = (ctx, id) => ctx.state.tickets.find((t) => String(t.id) === String(id) && t.user_id === ctx.user.id);

function ticketFetch(ctx) {
  if (ctx.input.id != null) {
    const t = myTicket(ctx, ctx.input.id);
    return t ? ok(ticketView(t, true)) : fail(400, '工单不存在');
  }
  const list = ctx.state.tickets.filter((t) => t.user_id === ctx.user.id).sort((a, b) => b.created_at - a.created_at || b.id - a.id);
  return ok(list.map((t) => ticketView(t, false)));
}

function ticketSave(ctx) {
  const { state, user } = ctx;
  const input = validate(ctx.input, { subject: 'required', level: 'required|in:1,2,3', message: 'required' });
  if (state.config.ticket_single_open && state.tickets.some((t) => t.user_id === user.id && t.status === 0)) {
    return fail(400, '存在未关闭的工单');
  }
  const t = now();
  const ticket = {
    id: state.nextId('ticket'), user_id: user.id, subject: input.subject, level: Number(input.level), status: 0, reply_status: 0,
    created_at: t, updated_at: t,
    messages: [{ id: state.nextId('message'), is_me: true, message: input.message, created_at: t, updated_at: t }],
  };
  state.tickets.push(ticket);
  // Stock does not say which ticket it made.
  return ok(state.stock ? true : ticket.id);
}

function addMessage(state, ticket, isMe, message) {
  const t = now();
  ticket.messages.push({ id: state.nextId('message'), is_me: isMe, message, created_at: t, updated_at: t });
  ticket.reply_status = isMe ? 0 : 1;
  ticket.updated_at = t;
}

function ticketReply(ctx) {
  const { id, message } = ctx.input;
  if (id == null) return fail(400, '参数错误');
  if (message == null) return fail(400, '消息不能为空');
  const t = myTicket(ctx, id);
  if (!t) return fail(400, '工单不存在');
  if (t.status === 1) return fail(400, '工单已关闭，无法回复');
  addMessage(ctx.state, t, true, message);
  return ok(true);
}

function ticketClose(ctx) {
  if (ctx.input.id == null) return fail(422, '参数错误');
  const t = myTicket(ctx, ctx.input.id);
  if (!t) return fail(400, '工单不存在');
  t.status = 1;
  t.updated_at = now();
  return ok(true);
}

// --- invitations ------------------------------------------------------------

const maskEmail = (e) => { const [local, domain] = e.split('@'); return `${local.slice(0, 2)}***@${domain}`; };

function inviteFetch(ctx) {
  const { state, user } = ctx;
  const codes = state.inviteCodes.filter((c) => c.user_id === user.id && !c.status)
    .map(({ user_id, code, pv, status, created_at, updated_at }) => ({ user_id, code, pv, status, created_at, updated_at }));
  const confirmed = state.commissionLogs.filter((l) => l.invite_user_id === user.id).reduce((n, l) => n + l.get_amount, 0);
  const pending = state.orders.filter((o) => o.invite_user_id === user.id && o.status === 3 && o.commission_status === 0)
    .reduce((n, o) => n + o.commission_balance, 0);
  return ok({
    codes,
    stat: [
      state.users.filter((u) => u.invite_user_id === user.id).length,
      confirmed, pending, user.commission_rate ?? state.config.invite_commission_rate, user.commission_balance,
    ],
  });
}

function inviteSave(ctx) {
  const { state, user } = ctx;
  const unused = state.inviteCodes.filter((c) => c.user_id === user.id && !c.status).length;
  if (unused >= state.config.invite_max_unused) return fail(400, '已达到创建数量上限');
  const alphabet = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
  const code = Array.from({ length: 8 }, () => alphabet[crypto.randomInt(alphabet.length)]).join('');
  const t = now();
  state.inviteCodes.push({ id: state.nextId('invite'), user_id: user.id, code, pv: 0, status: false, created_at: t, updated_at: t });
  return ok(true);
}

function inviteDetails(ctx) {
  const { state, user, input } = ctx;
  const current = Math.max(1, Number(input.current) || 1);
  const size = Math.max(10, Number(input.page_size) || 10);
  const logs = state.commissionLogs.filter((l) => l.invite_user_id === user.id && l.get_amount > 0)
    .sort((a, b) => b.created_at - a.created_at || b.id - a.id);
  const data = logs.slice((current - 1) * size, current * size).map((l) => {
    const invitee = state.userById(l.user_id);
    const entry = { id: l.id, order_amount: l.order_amount, trade_no: l.trade_no, get_amount: l.get_amount, created_at: l.created_at };
    return state.stock ? entry : { ...entry, email: invitee ? maskEmail(invitee.email) : null, commission: l.get_amount };
  });
  return json(200, { data, total: logs.length });
}

// --- gift cards ---------------------------------------------------------------

function redeem(ctx) {
  const { state, user } = ctx;
  const input = validate(ctx.input, { code: 'required|min:8|max:32' });
  const card = state.giftCards.find((c) => c.code.toUpperCase() === input.code.toUpperCase());
  if (!card) return fail(400, '兑换码不存在');
  if (!card.enabled) return fail(400, '该兑换码已被禁用');
  if (card.used_by.includes(user.id)) return fail(400, '您已使用过该兑换码');
  if (card.used_by.length >= card.max_uses) return fail(400, '兑换码使用次数已达上限');
  card.used_by.push(user.id);
  const r = card.rewards;
  if (r.balance) user.balance += r.balance;
  if (r.transfer_enable) user.transfer_enable += r.transfer_enable;
  if (r.expire_days && user.expired_at !== null) user.expired_at = Math.max(user.expired_at, now()) + r.expire_days * DAY;
  return ok({ message: '兑换成功！', rewards: r, invite_rewards: null, template_name: card.name });
}

module.exports = (router) => {
  router.get('/api/v1/guest/comm/config', guestConfig);
  router.get('/api/v1/user/notice/fetch', noticeFetch, AUTH);
  router.get('/api/v1/user/ticket/fetch', ticketFetch, AUTH);
  router.post('/api/v1/user/ticket/save', ticketSave, AUTH);
  router.post('/api/v1/user/ticket/reply', ticketReply, AUTH);
  router.post('/api/v1/user/ticket/close', ticketClose, AUTH);
  router.get('/api/v1/user/invite/fetch', inviteFetch, AUTH);
  router.get('/api/v1/user/invite/save', inviteSave, AUTH);
  router.get('/api/v1/user/invite/details', inviteDetails, AUTH);
  router.post('/api/v1/user/gift-card/redeem', redeem, AUTH);
};
module.exports.addMessage = addMessage;
