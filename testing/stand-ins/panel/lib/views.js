'use strict';
// Record → response object mappings shared by several route groups.

const { hash } = require('./state');

const LEGACY_PERIODS = ['month_price', 'quarter_price', 'half_year_price', 'year_price',
  'two_year_price', 'three_year_price', 'onetime_price', 'reset_price'];
const NEW_PERIOD_NAMES = {
  month_price: 'monthly', quarter_price: 'quarterly', half_year_price: 'half_yearly', year_price: 'yearly',
  two_year_price: 'two_yearly', three_year_price: 'three_yearly', onetime_price: 'onetime', reset_price: 'reset_traffic',
};
const RESET_METHODS = { null: '按系统默认重置', 0: '每月 1 日重置流量', 1: '按月重置流量', 2: '不重置流量', 3: '每年 1 月 1 日重置', 4: '按年重置流量' };

const iso = (sec) => new Date(sec * 1000).toISOString().replace(/\.(\d{3})Z$/, '.$1000Z');

function planContent(p) {
  return p.content
    .replaceAll('{{transfer}}', `${p.transfer_enable} GB`)
    .replaceAll('{{speed}}', p.speed_limit ? `${p.speed_limit} Mbps` : '不限速')
    .replaceAll('{{devices}}', p.device_limit ? `${p.device_limit} 台设备` : '不限设备数')
    .replaceAll('{{reset_method}}', RESET_METHODS[p.reset_traffic_method]);
}

function planView(p) {
  const out = {
    id: p.id, group_id: p.group_id, name: p.name, tags: p.tags, content: planContent(p),
    capacity_limit: p.capacity_limit, transfer_enable: p.transfer_enable, speed_limit: p.speed_limit,
    device_limit: p.device_limit, show: p.show, sell: p.sell, renew: p.renew,
    reset_traffic_method: p.reset_traffic_method, sort: p.sort, is_recommend: p.is_recommend, tier: p.tier,
    created_at: p.created_at, updated_at: p.updated_at,
  };
  for (const k of LEGACY_PERIODS) out[k] = p[k];
  return out;
}

// The raw record embedded in getSubscribe: prices in yuan under the new period names.
function planRaw(p) {
  const prices = {};
  for (const k of LEGACY_PERIODS) if (p[k] !== null) prices[NEW_PERIOD_NAMES[k]] = Math.round(p[k]) / 100;
  return {
    id: p.id, group_id: p.group_id, name: p.name, transfer_enable: p.transfer_enable, speed_limit: p.speed_limit,
    device_limit: p.device_limit, capacity_limit: p.capacity_limit, reset_traffic_method: p.reset_traffic_method,
    sort: p.sort, content: p.content, tags: p.tags, show: p.show, renew: p.renew, sell: p.sell ? 1 : 0, prices,
    created_at: p.created_at, updated_at: p.updated_at,
  };
}

function serverView(s, { catalogue = false } = {}) {
  const last = s.is_online ? s.updated_at : null;
  return {
    id: s.id, type: s.type, version: null, name: s.name, rate: s.rate, tags: s.tags, is_online: s.is_online,
    cache_key: `${s.type}-${s.id}-${s.updated_at}-${s.is_online}`, last_check_at: last,
    country_code: s.country_code, city: s.city, avg_latency_ms: s.avg_latency_ms, tier: s.tier, load_status: s.load_status,
    ...(catalogue ? { sort: s.sort } : {}),
  };
}

function userTier(state, user) {
  const plan = state.plan(user.plan_id);
  return plan ? plan.tier : 'free';
}

function userInfo(state, user, base) {
  const plan = state.plan(user.plan_id);
  return {
    email: user.email, transfer_enable: user.transfer_enable, last_login_at: user.last_login_at, created_at: user.created_at,
    banned: user.banned, remind_expire: user.remind_expire, remind_traffic: user.remind_traffic, expired_at: user.expired_at,
    balance: user.balance, commission_balance: user.commission_balance, plan_id: user.plan_id, discount: user.discount,
    commission_rate: user.commission_rate, telegram_id: user.telegram_id, uuid: user.uuid,
    avatar_url: `${base}/avatar/${hash(user.email, 'md5')}.svg`,
    // fields the customised panel adds
    u: user.u, d: user.d, tier: userTier(state, user), plan_name: plan ? plan.name : null,
    plan: plan ? { id: plan.id, name: plan.name, tier: plan.tier } : null,
    device_limit: user.device_limit, speed_limit: user.speed_limit,
  };
}

function orderView(state, o, { detail = false } = {}) {
  const plan = state.plan(o.plan_id);
  const pay = state.payments.find((p) => p.id === o.payment_id);
  const out = {
    id: o.id, user_id: o.user_id, plan_id: o.plan_id, invite_user_id: o.invite_user_id, coupon_id: o.coupon_id,
    payment_id: o.payment_id, type: o.type, period: o.period, trade_no: o.trade_no, callback_no: o.callback_no,
    total_amount: o.total_amount, handling_amount: o.handling_amount, discount_amount: o.discount_amount,
    surplus_amount: o.surplus_amount, refund_amount: o.refund_amount, balance_amount: o.balance_amount,
    surplus_order_ids: o.surplus_order_ids, status: o.status, commission_status: o.commission_status,
    commission_balance: o.commission_balance, actual_commission_balance: o.actual_commission_balance,
    paid_at: o.paid_at, created_at: o.created_at, updated_at: o.updated_at,
    plan: plan ? planView(plan) : null,
    payment_method_name: pay ? pay.name : null,
  };
  if (detail) {
    out.payment = pay ? { id: pay.id, name: pay.name, payment: pay.payment, icon: pay.icon } : null;
    out.try_out_plan_id = state.config.try_out_plan_id || 0;
  }
  return out;
}

// Stock sessions are bare API tokens: no device fields and no current flag.
function sessionView(s, currentId, stock = false) {
  if (stock) {
    return {
      id: s.id, tokenable_type: 'App\\Models\\User', tokenable_id: s.user_id, name: s.name, abilities: s.abilities,
      last_used_at: iso(s.last_used_at), expires_at: iso(s.expires_at), created_at: iso(s.created_at), updated_at: iso(s.updated_at),
    };
  }
  return {
    id: s.id, tokenable_type: 'App\\Models\\User', tokenable_id: s.user_id, name: s.name, abilities: s.abilities,
    last_used_at: iso(s.last_used_at), expires_at: iso(s.expires_at), created_at: iso(s.created_at), updated_at: iso(s.updated_at),
    device_id: s.device_id, device_name: s.device_name, platform: s.platform, os_version: s.os_version,
    app_version: s.app_version, user_agent: s.user_agent, ip: s.ip, is_current: s.id === currentId,
  };
}

function deviceView(s, currentId) {
  return {
    id: s.id, device_id: s.device_id, device_name: s.device_name, platform: s.platform, os_version: s.os_version,
    app_version: s.app_version, user_agent: s.user_agent, ip: s.ip, last_used_at: s.last_used_at,
    created_at: s.created_at, is_current: s.id === currentId,
  };
}

module.exports = { LEGACY_PERIODS, planView, planRaw, serverView, userInfo, orderView, sessionView, deviceView };
