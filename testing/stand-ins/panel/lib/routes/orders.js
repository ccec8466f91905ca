'use strict';
// Plans, orders, payment methods, checkout and the stand-in's own payment page.

const crypto = require('node:crypto');
const { ok, fail, json, html, validate } = require('../http');
const { now, GB } = require('../state');
const { LEGACY_PERIODS, planView, orderView } = require('../views');

const AUTH = { auth: true };
// months and the fixed discount (percent) the client shows for each period id
const M_PERIODS = { m1: [1, 0], m3: [3, 5], m6: [6, 10], m12: [12, 17] };
const LEGACY_MONTHS = { month_price: 1, quarter_price: 3, half_year_price: 6, year_price: 12, two_year_price: 24, three_year_price: 36 };
const PERIODS = [...Object.keys(M_PERIODS), ...LEGACY_PERIODS];

const onSale = (state) => state.plans.filter((p) => p.show && p.sell).sort((a, b) => a.sort - b.sort);

function userPlanFetch(ctx) {
  const { state, user, input } = ctx;
  if (input.id == null) return ok(onSale(state).map(planView));
  const plan = state.plan(input.id);
  const allowed = plan && ((plan.id === user.plan_id && plan.renew) || (plan.show && plan.sell));
  return allowed ? ok(planView(plan)) : fail(400, '订阅计划不存在');
}

// Price in cents; null when the plan does not sell that period.
function priceOf(plan, period) {
  if (M_PERIODS[period]) {
    if (plan.month_price === null) return null;
    const [months, discount] = M_PERIODS[period];
    return Math.round(Math.round(plan.month_price) * months * (100 - discount) / 100);
  }
  return plan[period] === null ? null : Math.round(plan[period]);
}

function tradeNo() {
  const d = new Date();
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}${p(d.getMonth() + 1)}${p(d.getDate())}${p(d.getHours())}${p(d.getMinutes())}${p(d.getSeconds())}`
    + String(crypto.randomInt(0, 1e8)).padStart(8, '0');
}

function saveOrder(ctx) {
  const { state, user } = ctx;
  const input = validate(ctx.input, { plan_id: 'required|integer', period: `required|in:${PERIODS.join(',')}` });
  if (state.orders.some((o) => o.user_id === user.id && (o.status === 0 || o.status === 1))) {
    return fail(400, '您有未付款或开通中的订单，请稍后再试或将其取消');
  }
  const plan = state.plan(input.plan_id);
  if (!plan) return fail(400, '该订阅不存在');
  const active = user.plan_id !== null && (user.expired_at === null || user.expired_at > now());
  const renewing = active && user.plan_id === plan.id;
  if (!(plan.show && plan.sell) && !(renewing && plan.renew)) return fail(400, '该订阅已售罄或不可购买');
  if (input.period === 'reset_price' && !renewing) return fail(400, '订阅已过期或无有效订阅，无法购买重置包');
  let total = priceOf(plan, input.period);
  if (total === null) return fail(400, '该订阅周期无法进行购买，请选择其他周期');

  const order = {
    id: state.nextId('order'), user_id: user.id, plan_id: plan.id, period: input.period, trade_no: tradeNo(),
    type: input.period === 'reset_price' ? 4 : renewing ? 2 : active ? 3 : 1,
    invite_user_id: user.invite_user_id, coupon_id: null, payment_id: null, callback_no: null, handling_amount: null,
    discount_amount: null, surplus_amount: null, refund_amount: null, balance_amount: null, surplus_order_ids: null,
    status: 0, commission_status: 0, commission_balance: 0, actual_commission_balance: null, paid_at: null,
    created_at: now(), updated_at: now(),
  };
  if (user.discount) {
    order.discount_amount = Math.round(total * user.discount / 100);
    total -= order.discount_amount;
  }
  // balance is spent automatically, like the real panel does
  if (user.balance > 0 && total > 0) {
    const used = Math.min(user.balance, total);
    user.balance -= used;
    order.balance_amount = used;
    total -= used;
  }
  order.total_amount = total;
  state.orders.push(order);
  return ok(order.trade_no);
}

function addMonths(sec, months) {
  const d = new Date(sec * 1000);
  d.setUTCMonth(d.getUTCMonth() + months);
  return Math.floor(d.getTime() / 1000);
}

// Marks an order paid and gives the user what was bought.
function completeOrder(state, order) {
  const t = now();
  Object.assign(order, { status: 3, paid_at: t, updated_at: t });
  const user = state.userById(order.user_id);
  const plan = state.plan(order.plan_id);
  if (!user || !plan) return;
  if (order.period === 'reset_price') {
    user.u = 0;
    user.d = 0;
  } else {
    const months = M_PERIODS[order.period] ? M_PERIODS[order.period][0] : LEGACY_MONTHS[order.period];
    const from = order.type === 2 && user.expired_at !== null && user.expired_at > t ? user.expired_at : t;
    user.expired_at = months === undefined ? null : addMonths(from, months);
    if (order.type !== 2) { user.u = 0; user.d = 0; }
    Object.assign(user, { plan_id: plan.id, transfer_enable: plan.transfer_enable * GB,
      device_limit: plan.device_limit, speed_limit: plan.speed_limit });
  }
  const inviter = order.invite_user_id && state.userById(order.invite_user_id);
  if (inviter && order.total_amount > 0) {
    const rate = inviter.commission_rate ?? state.config.invite_commission_rate;
    order.commission_balance = Math.round(order.total_amount * rate / 100);
  }
}

const myOrder = (ctx, tradeNo) => ctx.state.orders.find((o) => o.trade_no === tradeNo && o.user_id === ctx.user.id);

function checkout(ctx) {
  const { state } = ctx;
  const input = validate(ctx.input, { trade_no: 'required' });
  const order = myOrder(ctx, input.trade_no);
  if (!order || order.status !== 0) return fail(400, '订单不存在或已支付');
  if (order.total_amount <= 0) {
    completeOrder(state, order);
    return json(200, { type: -1, data: true });
  }
  const pay = state.payments.find((p) => String(p.id) === String(input.method));
  if (!pay) return fail(400, '支付方式不可用');
  order.payment_id = pay.id;
  const pct = pay.handling_fee_percent ? Number(pay.handling_fee_percent) : 0;
  const fee = Math.round(order.total_amount * pct / 100) + (pay.handling_fee_fixed || 0);
  order.handling_amount = fee || null;
  order.updated_at = now();
  // A stock gateway may answer with content to show as a QR code (type 0), e.g. a payment-app link.
  if (state.stock) return json(200, { type: 0, data: `weixin://wxpay/bizpayurl?pr=${order.trade_no}` });
  return json(200, { type: pay.checkout_type, data: `${ctx.base}/pay/${order.trade_no}` });
}

function cancel(ctx) {
  const { state } = ctx;
  if (ctx.input.trade_no == null) return fail(422, '参数有误');
  const order = myOrder(ctx, ctx.input.trade_no);
  if (!order) return fail(400, '订单不存在');
  if (order.status !== 0) return fail(400, '只可以取消待支付订单');
  order.status = 2;
  order.updated_at = now();
  if (order.balance_amount) ctx.user.balance += order.balance_amount;
  return ok(true);
}

function orderFetch(ctx) {
  const input = validate(ctx.input, { status: 'integer|in:0,1,2,3,4' });
  const list = ctx.state.orders
    .filter((o) => o.user_id === ctx.user.id && (input.status == null || o.status === Number(input.status)))
    .sort((a, b) => b.created_at - a.created_at || b.id - a.id);
  return ok(list.map((o) => orderView(ctx.state, o)));
}

function orderDetail(ctx) {
  const input = validate(ctx.input, { trade_no: 'required' });
  const order = myOrder(ctx, input.trade_no);
  if (!order) return fail(400, '订单不存在或已支付');
  return ok(orderView(ctx.state, order, { detail: true }));
}

function orderCheck(ctx) {
  const order = ctx.input.trade_no != null && myOrder(ctx, ctx.input.trade_no);
  return order ? ok(order.status) : fail(400, '订单不存在');
}

function paymentMethods(ctx) {
  return ok([...ctx.state.payments].sort((a, b) => a.sort - b.sort).map(({ id, name, payment, icon, handling_fee_fixed, handling_fee_percent }) => (
    { id, name, payment, icon, handling_fee_fixed, handling_fee_percent })));
}

const page = (title, body) => `<!doctype html><html lang="zh-CN"><head><meta charset="utf-8"><title>${title}</title></head>`
  + `<body style="font-family:sans-serif;text-align:center;padding:3em"><h1>${title}</h1>${body}</body></html>`;

// Opening the payment page is the payment; ?result=cancel leaves the order unpaid.
function paymentPage(ctx) {
  const order = ctx.state.orders.find((o) => o.trade_no === ctx.params.tradeNo);
  if (!order) return html(404, page('订单不存在', '<p>请返回应用重试。</p>'));
  const amount = `¥${((order.total_amount + (order.handling_amount || 0)) / 100).toFixed(2)}`;
  if (ctx.input.result === 'cancel') return html(200, page('已取消支付', `<p>订单 ${order.trade_no} 仍待支付。</p>`));
  if (order.status === 0) {
    completeOrder(ctx.state, order);
    return html(200, page('支付成功', `<p>订单 ${order.trade_no} 已支付 ${amount}，请回到 NorvelVPN。</p>`));
  }
  return html(200, page('订单已处理', `<p>订单 ${order.trade_no} 当前状态：${order.status}</p>`));
}

module.exports = (router) => {
  router.get('/api/v1/guest/plan/fetch', (ctx) => ok(onSale(ctx.state).map(planView)));
  router.get('/api/v1/user/plan/fetch', userPlanFetch, AUTH);
  router.post('/api/v1/user/order/save', saveOrder, AUTH);
  router.get('/api/v1/user/order/fetch', orderFetch, AUTH);
  router.get('/api/v1/user/order/detail', orderDetail, AUTH);
  router.get('/api/v1/user/order/getPaymentMethod', paymentMethods, AUTH);
  router.post('/api/v1/user/order/checkout', checkout, AUTH);
  router.get('/api/v1/user/order/check', orderCheck, AUTH);
  router.post('/api/v1/user/order/cancel', cancel, AUTH);
  router.get('/pay/:tradeNo', paymentPage);
};
module.exports.completeOrder = completeOrder;
