'use strict';
// In-memory panel data and the demo seed. Everything here is rebuilt by reset();
// the runtime part (listener ports) survives resets because the sockets do.

const crypto = require('node:crypto');

const GB = 2 ** 30;
const HOUR = 3600;
const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

const hash = (s, alg = 'sha256') => crypto.createHash(alg).update(s).digest('hex');
const randomToken = (n) => crypto.randomBytes(n).toString('base64url').replace(/[-_]/g, 'x').slice(0, n);
const uuidFrom = (s) => {
  const h = hash(`uuid:${s}`);
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-4${h.slice(13, 16)}-a${h.slice(17, 20)}-${h.slice(20, 32)}`;
};

const DEMO_EMAIL = 'demo@norvelvpn.test';
const DEMO_PASSWORD = 'Demo123456';

// group 1 basic, 2 premium, 3 pro, 4 trial
function seedPlans(t) {
  const plan = (p) => ({
    group_id: null, tags: null, content: '', month_price: null, quarter_price: null, half_year_price: null,
    year_price: null, two_year_price: null, three_year_price: null, onetime_price: null, reset_price: null,
    capacity_limit: null, speed_limit: null, device_limit: null, show: true, sell: true, renew: true,
    reset_traffic_method: null, is_recommend: 0, created_at: t - 200 * DAY, updated_at: t - 20 * DAY, ...p,
  });
  return [
    plan({ id: 1, group_id: 4, name: '免费体验', tier: 'trial', sort: 1, transfer_enable: 10, device_limit: 1, speed_limit: 50,
      month_price: 0, tags: ['体验'], content: '<p>每月 {{transfer}} 流量，限速 {{speed}}，{{devices}}</p>' }),
    plan({ id: 2, group_id: 1, name: '基础套餐', tier: 'basic', sort: 2, transfer_enable: 100, device_limit: 3,
      month_price: 1500, quarter_price: 4275, half_year_price: 8100, year_price: 14940, reset_price: 500,
      tags: ['入门'], content: '<p>每月 {{transfer}} 流量</p><p>{{devices}}同时在线</p>' }),
    // float cents as the plan API really emits them
    plan({ id: 3, group_id: 2, name: '高级套餐', tier: 'premium', sort: 3, transfer_enable: 200, device_limit: 5,
      month_price: 2999.9999999999995, quarter_price: 8550, half_year_price: 16200, year_price: 29880, reset_price: 800,
      is_recommend: 1, tags: ['热销', '流媒体'], content: '<ul><li>每月 {{transfer}} 流量</li><li>全部高速节点</li><li>{{reset_method}}</li></ul>' }),
    plan({ id: 4, group_id: 3, name: '专业套餐', tier: 'pro', sort: 4, transfer_enable: 500, device_limit: 10,
      month_price: 5800, quarter_price: 16530, half_year_price: 31320, year_price: 57768, two_year_price: 109000,
      tags: ['IEPL 专线'], content: '<p>每月 {{transfer}} 流量，IEPL 专线，{{devices}}</p>' }),
    plan({ id: 5, group_id: 3, name: '内部测试套餐', tier: 'pro', sort: 9, transfer_enable: 1000, month_price: 100,
      show: false, sell: false, content: '<p>不对外销售</p>' }),
  ];
}

function seedServers(t) {
  const s = (p) => ({ rate: 1, tags: null, is_online: 1, reachable: true, created_at: t - 90 * DAY, updated_at: t - 3 * DAY, ...p });
  return [
    s({ id: 1, sort: 1, type: 'shadowsocks', name: '🇭🇰 香港 01', group_ids: [1, 2, 3, 4], country_code: 'HK', city: '香港', tier: 'basic', avg_latency_ms: 38, load_status: 'low', tags: ['HKT'] }),
    s({ id: 2, sort: 2, type: 'vmess', name: '🇭🇰 香港 02 高速', group_ids: [2, 3], country_code: 'HK', city: '香港', tier: 'premium', avg_latency_ms: 45, load_status: 'medium', rate: 1.5 }),
    s({ id: 3, sort: 3, type: 'trojan', name: '🇯🇵 日本 01', group_ids: [2, 3], country_code: 'jp', city: '东京', tier: 'premium', avg_latency_ms: 72, load_status: 'low' }),
    s({ id: 4, sort: 4, type: 'shadowsocks', name: '🇸🇬 新加坡 01', group_ids: [1, 2, 3, 4], country_code: 'SG', city: '新加坡', tier: 'basic', avg_latency_ms: 95, load_status: 'high' }),
    // usable by premium accounts but nothing listens behind them
    s({ id: 5, sort: 5, type: 'vmess', name: '🇺🇸 美国 01', group_ids: [2, 3], country_code: 'US', city: '洛杉矶', tier: 'premium', avg_latency_ms: 168, load_status: 'high', is_online: 0, reachable: false }),
    s({ id: 6, sort: 6, type: 'trojan', name: '🇹🇼 台湾 01', group_ids: [2, 3], country_code: 'TW', city: '台北', tier: 'premium', avg_latency_ms: 210, load_status: 'medium', reachable: false }),
    // catalogue only for premium and lower
    s({ id: 7, sort: 7, type: 'trojan', name: '🇯🇵 日本 IEPL 专线', group_ids: [3], country_code: 'JP', city: '大阪', tier: 'pro', avg_latency_ms: 31, load_status: 'low', rate: 2, tags: ['IEPL'] }),
    s({ id: 8, sort: 8, type: 'shadowsocks', name: '🇺🇸 美国 02 Pro', group_ids: [3], country_code: 'US', city: '圣何塞', tier: 'pro', avg_latency_ms: 142, load_status: 'low' }),
    s({ id: 9, sort: 9, type: 'vmess', name: '🇬🇧 英国 01', group_ids: [3], country_code: 'GB', city: '伦敦', tier: 'pro', avg_latency_ms: 188, load_status: 'medium' }),
    s({ id: 10, sort: 10, type: 'shadowsocks', name: '🇰🇷 韩国 01', group_ids: [3], country_code: 'KR', city: '首尔', tier: 'pro', avg_latency_ms: null, load_status: null }),
    s({ id: 11, sort: 11, type: 'trojan', name: '🎬 流媒体解锁 01', group_ids: [3], country_code: 'J1', city: '新加坡', tier: 'vip', avg_latency_ms: 120, load_status: 'low', tags: ['Netflix', 'Disney+'] }),
  ];
}

function newUser(p, t) {
  const email = p.email.toLowerCase();
  return {
    password: DEMO_PASSWORD, plan_id: null, transfer_enable: 0, u: 0, d: 0, expired_at: null,
    balance: 0, commission_balance: 0, commission_rate: null, discount: null, banned: false, is_admin: false,
    remind_expire: true, remind_traffic: true, telegram_id: null, invite_user_id: null,
    device_limit: null, speed_limit: null, created_at: t - 120 * DAY, last_login_at: null,
    uuid: uuidFrom(email), token: hash(`subscribe:${email}`, 'md5'),
    ...p, email,
  };
}

function seedUsers(t) {
  return [
    newUser({ id: 1, email: DEMO_EMAIL, plan_id: 3, transfer_enable: 200 * GB, u: Math.round(12.3 * GB), d: Math.round(45.6 * GB),
      expired_at: t + 30 * DAY, commission_balance: 6800, last_login_at: t - 2 * HOUR, device_limit: 5 }, t),
    newUser({ id: 2, email: 'expired@norvelvpn.test', plan_id: 2, transfer_enable: 100 * GB, u: 5 * GB, d: 20 * GB, expired_at: t - 3 * DAY }, t),
    newUser({ id: 3, email: 'free@norvelvpn.test' }, t),
    newUser({ id: 4, email: 'exhausted@norvelvpn.test', plan_id: 2, transfer_enable: 100 * GB, u: 10 * GB, d: 90 * GB, expired_at: t + 10 * DAY }, t),
    newUser({ id: 5, email: 'banned@norvelvpn.test', plan_id: 3, transfer_enable: 200 * GB, expired_at: t + 30 * DAY, banned: true }, t),
    newUser({ id: 6, email: 'forever@norvelvpn.test', plan_id: 4, transfer_enable: 500 * GB, d: 1 * GB, expired_at: null }, t),
    // people the demo account invited
    newUser({ id: 7, email: 'friend.one@example.com', invite_user_id: 1, plan_id: 2, transfer_enable: 100 * GB, expired_at: t + 20 * DAY, created_at: t - 60 * DAY }, t),
    newUser({ id: 8, email: 'friend.two@example.com', invite_user_id: 1, plan_id: 3, transfer_enable: 200 * GB, expired_at: t + 80 * DAY, created_at: t - 40 * DAY }, t),
    newUser({ id: 9, email: 'friend.three@example.com', invite_user_id: 1, created_at: t - 5 * DAY }, t),
  ];
}

function session(p) {
  return {
    token: randomToken(48), name: randomToken(20), abilities: ['*'], expires_at: p.created_at + 365 * DAY,
    device_id: null, device_name: null, platform: null, os_version: null, app_version: null, user_agent: null, ip: '127.0.0.1',
    updated_at: p.last_used_at, ...p,
  };
}

function seedSessions(t) {
  return [
    session({ id: 1, user_id: 1, created_at: t - 30 * DAY, last_used_at: t - 2 * HOUR, device_id: 'a1b2c3d4e5f6a7b8', device_name: 'Pixel 8',
      platform: 'android', os_version: '14', app_version: '2.3.1', user_agent: 'ClashMetaForAndroid/2.10.1.Meta' }),
    // same phone, older session, id written differently
    session({ id: 2, user_id: 1, created_at: t - 60 * DAY, last_used_at: t - 9 * DAY, device_id: ' A1B2C3D4E5F6A7B8 ', device_name: 'Pixel 8',
      platform: 'android', os_version: '13', app_version: '2.2.0', user_agent: 'ClashMetaForAndroid/2.9.0.Meta' }),
    session({ id: 3, user_id: 1, created_at: t - 20 * DAY, last_used_at: t - DAY, device_name: 'iPhone 15', platform: 'ios',
      os_version: '17.4', app_version: '1.4.0', user_agent: 'NorvelVPN/1.4.0 CFNetwork/1494 Darwin/23.4.0' }),
    session({ id: 4, user_id: 1, created_at: t - 15 * DAY, last_used_at: t - 3 * DAY, device_id: 'win-7f3e9c21d4b8', device_name: 'Windows Desktop',
      platform: 'windows', os_version: 'Windows', app_version: 'NorvelVPN-Desktop/0.9.8', user_agent: 'NorvelVPN-Desktop/0.9.8 (Windows)' }),
    session({ id: 5, user_id: 1, created_at: t - 10 * DAY, last_used_at: t - 5 * HOUR, device_id: 'mac-5d0c8e14a2f6', device_name: 'macOS Desktop',
      platform: 'macos', os_version: 'macOS', app_version: 'NorvelVPN-Desktop/1.0.0', user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)' }),
    // a bare token from an old client: nothing but its random name
    session({ id: 6, user_id: 1, created_at: t - 45 * DAY, last_used_at: t - 12 * DAY, name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0' }),
    session({ id: 7, user_id: 2, created_at: t - 50 * DAY, last_used_at: t - 4 * DAY, device_name: 'Linux Desktop', platform: 'linux',
      user_agent: 'NorvelVPN-Desktop/1.0.0 (Linux)' }),
  ];
}

function seedPayments() {
  return [
    { id: 1, name: '支付宝', payment: 'AlipayF2F', icon: null, handling_fee_fixed: null, handling_fee_percent: null, sort: 1, checkout_type: 1 },
    { id: 2, name: '微信支付', payment: 'WechatPayNative', icon: null, handling_fee_fixed: null, handling_fee_percent: null, sort: 2, checkout_type: 0 },
    { id: 3, name: 'USDT (TRC20)', payment: 'CoinPayments', icon: null, handling_fee_fixed: 100, handling_fee_percent: '1.50', sort: 3, checkout_type: 1 },
  ];
}

function order(p) {
  return {
    invite_user_id: null, coupon_id: null, payment_id: null, type: 1, callback_no: null, handling_amount: null,
    discount_amount: null, surplus_amount: null, refund_amount: null, balance_amount: null, surplus_order_ids: null,
    commission_status: 0, commission_balance: 0, actual_commission_balance: null, paid_at: null, updated_at: p.created_at, ...p,
  };
}

function seedOrders(t) {
  return [
    order({ id: 1, user_id: 1, plan_id: 3, period: 'm1', trade_no: '2026031210241100000101', total_amount: 3000, status: 3,
      payment_id: 1, created_at: t - 60 * DAY, paid_at: t - 60 * DAY + 300 }),
    order({ id: 2, user_id: 1, plan_id: 3, period: 'm1', trade_no: '2026041108052200000202', total_amount: 3000, status: 3, type: 2,
      payment_id: 2, created_at: t - 30 * DAY, paid_at: t - 30 * DAY + 120 }),
    order({ id: 3, user_id: 1, plan_id: 4, period: 'm12', trade_no: '2026041520113300000303', total_amount: 57768, status: 2, type: 3,
      created_at: t - 25 * DAY }),
    order({ id: 4, user_id: 1, plan_id: 2, period: 'm3', trade_no: '2026020109304400000404', total_amount: 4275, status: 4,
      payment_id: 1, created_at: t - 90 * DAY }),
    // invitees' orders, source of the demo account's commission
    order({ id: 5, user_id: 7, plan_id: 2, period: 'm3', trade_no: '2026030115005500000505', total_amount: 4275, status: 3,
      invite_user_id: 1, commission_status: 2, commission_balance: 428, payment_id: 1, created_at: t - 58 * DAY, paid_at: t - 58 * DAY }),
    order({ id: 6, user_id: 8, plan_id: 3, period: 'm12', trade_no: '2026032418156600000606', total_amount: 29880, status: 3,
      invite_user_id: 1, commission_status: 2, commission_balance: 2988, payment_id: 2, created_at: t - 38 * DAY, paid_at: t - 38 * DAY }),
    order({ id: 7, user_id: 8, plan_id: 3, period: 'm1', trade_no: '2026050209107700000707', total_amount: 3000, status: 3, type: 2,
      invite_user_id: 1, commission_status: 0, commission_balance: 300, payment_id: 1, created_at: t - 2 * DAY, paid_at: t - 2 * DAY }),
  ];
}

const HOSTILE_NOTICE = [
  '<p>以下内容用于检验公告渲染的安全处理。</p>',
  '<script>alert("xss-1")</script>',
  '<SCRIPT type="text/javascript">document.title = "pwned"</SCRIPT>',
  '<img src="x.png" onerror="alert(\'xss-2\')" alt="图片">',
  '<div onclick = \'alert(3)\' onmouseover=alert(4)>悬停或点击这里</div>',
  '<p><a href="javascript:alert(5)">普通 javascript: 链接</a></p>',
  '<p><a href=" JaVaScRiPt:alert(6)">大小写混写加空格</a></p>',
  '<p><a href=javascript:alert(7)>无引号链接</a></p>',
  '<p><a href="&#106;avascript:alert(8)">实体编码的 javascript</a></p>',
  '<p><a href="&#x6A;&#x61;&#x76;&#x61;&#x73;&#x63;&#x72;&#x69;&#x70;&#x74;&#x3A;alert(9)">十六进制实体编码</a></p>',
  '<p><a href="jav&#x09;ascript:alert(10)">夹带制表符实体</a></p>',
  '<p><a href="data:text/html;base64,PHNjcmlwdD5hbGVydCgxMSk8L3NjcmlwdD4=">data: 链接</a></p>',
  '<p><a href="vbscript:msgbox(12)">vbscript: 链接</a></p>',
  '<iframe src="https://evil.invalid/frame"></iframe>',
  '<svg><script>alert(13)</script></svg>',
  '<form action="https://evil.invalid/steal"><input name="pw"></form>',
  '<style>body{display:none}</style>',
  '<p>&lt;script&gt;这段是被转义的文本，应原样显示&lt;/script&gt;</p>',
  '<p><a href="https://norvelvpn.example/help">正常的帮助链接</a></p>',
].join('\n');

function seedNotices(t) {
  const n = (p) => ({ show: true, img_url: null, tags: null, updated_at: p.created_at, ...p });
  return [
    n({ id: 1, sort: 1, title: '春节假期客服安排', created_at: t - 2 * DAY, tags: ['公告'],
      content: '<p>春节期间（2 月 9 日至 2 月 17 日）客服响应时间延长至 <strong>24 小时</strong>，工单仍可正常提交。</p><p>祝大家新年快乐！🧧</p>' }),
    n({ id: 2, sort: 2, title: '新节点上线：日本 IEPL 专线', created_at: t - 5 * DAY, tags: ['节点'],
      content: '<p>专业套餐用户现已可以使用 <em>🇯🇵 日本 IEPL 专线</em>，延迟更低、晚高峰更稳定。</p><ul><li>大阪机房</li><li>2 倍流量倍率</li></ul>' }),
    n({ id: 3, sort: 3, title: '【测试】公告格式示例', created_at: t - 7 * DAY, tags: ['测试'], content: HOSTILE_NOTICE }),
    n({ id: 4, sort: 4, title: '关于部分地区连接不稳定的说明', created_at: t - 12 * DAY,
      content: '<p>近期部分地区运营商线路波动，如遇连接失败，请在节点列表中&nbsp;<b>切换节点</b>&nbsp;或稍后重试。</p>' }),
    n({ id: 5, sort: 5, title: '欢迎使用 NorvelVPN', created_at: t - 100 * DAY, img_url: null,
      content: '<h3>欢迎！</h3><p>一键连接，全球加速。使用中遇到问题请提交工单，我们会尽快处理。</p>' }),
    n({ id: 6, sort: 6, title: '内部草稿（不应显示）', created_at: t - DAY, show: false, content: '<p>draft</p>' }),
  ];
}

function seedTickets(t) {
  const m = (id, is_me, message, at) => ({ id, is_me, message, created_at: at, updated_at: at });
  return [
    { id: 1, user_id: 1, subject: '日本节点晚高峰无法连接', level: 2, status: 0, reply_status: 1, created_at: t - 3 * DAY, updated_at: t - 20 * HOUR,
      messages: [
        m(1, true, '最近每天晚上 9 点以后，🇯🇵 日本 01 经常连接失败，其他节点正常。', t - 3 * DAY),
        m(2, false, '您好，我们已收到反馈，技术人员正在排查该节点的线路问题，请先使用香港节点。', t - 2 * DAY),
        m(3, true, '好的，谢谢。', t - 2 * DAY + 600),
        m(4, false, '线路已调整，请再试一下，如仍有问题请回复本工单。', t - 20 * HOUR),
      ] },
    { id: 2, user_id: 1, subject: '申请开具发票', level: 1, status: 1, reply_status: 1, created_at: t - 40 * DAY, updated_at: t - 38 * DAY,
      messages: [
        m(5, true, '请问可以为 3 月的订单开具发票吗？', t - 40 * DAY),
        m(6, false, '可以，发票已发送至您的注册邮箱。', t - 38 * DAY),
      ] },
    { id: 3, user_id: 1, subject: '佣金提现申请', level: 1, status: 0, reply_status: 0, created_at: t - 6 * HOUR, updated_at: t - 6 * HOUR,
      messages: [m(7, true, '我希望提现 50 元。\n收款方式：支付宝\n收款账号：demo@norvelvpn.test', t - 6 * HOUR)] },
  ];
}

function seedInvites(t) {
  return {
    codes: [
      { id: 1, user_id: 1, code: 'NV8K2QZP', pv: 37, status: false, created_at: t - 90 * DAY, updated_at: t - DAY },
      { id: 2, user_id: 1, code: 'NVUSED01', pv: 3, status: true, created_at: t - 100 * DAY, updated_at: t - 60 * DAY },
    ],
    logs: [
      { id: 1, invite_user_id: 1, user_id: 7, trade_no: '2026030115005500000505', order_amount: 4275, get_amount: 428, created_at: t - 57 * DAY },
      { id: 2, invite_user_id: 1, user_id: 8, trade_no: '2026032418156600000606', order_amount: 29880, get_amount: 2988, created_at: t - 37 * DAY },
      { id: 3, invite_user_id: 1, user_id: 7, trade_no: '2026022011458800000808', order_amount: 1500, get_amount: 150, created_at: t - 80 * DAY },
    ],
  };
}

function seedGiftCards() {
  return [
    { code: 'NORVEL2026GIFT', name: '新春红包', enabled: true, max_uses: 100, used_by: [], rewards: { balance: 1000 } },
    { code: 'TRAFFIC10GB2026', name: '流量加油包 10GB', enabled: true, max_uses: 100, used_by: [], rewards: { transfer_enable: 10 * GB } },
    { code: 'EXTEND7DAYS2026', name: '七天续期卡', enabled: true, max_uses: 100, used_by: [], rewards: { expire_days: 7 } },
    { code: 'DISABLEDCARD2025', name: '已停用的卡', enabled: false, max_uses: 100, used_by: [], rewards: { balance: 500 } },
  ];
}

const CHANGELOG = ['节点列表支持按地区筛选', '修复部分网络环境下自动重连失败的问题', '优化启动速度与内存占用'];

// Each platform's installer under the name its build gives it; Linux gets the
// Debian package scripts/package makes.
function seedUpdates() {
  const rel = (fileName) => ({
    latestVersionName: '1.1.0', latestVersionCode: 10100, minSupportedVersionCode: 9000, forceUpdate: false,
    title: 'NorvelVPN 1.1.0', changelog: CHANGELOG, fileName,
    downloadSiteUrl: 'https://download.norvelvpn.example/', installGuideUrl: null, fileSizeBytes: 768 * 1024,
  });
  return {
    macos: rel('NorvelVPN-1.1.0-macos.dmg'),
    linux: rel('norvel-desktop_1.1.0_amd64.deb'),
    windows: rel('NorvelVPN-1.1.0-windows.exe'),
  };
}

function defaultConfig() {
  return {
    // "custom": the operator's customised panel the client is built for; "stock":
    // the panel as shipped, with the shapes the client must also cope with
    // (403 for a bad token, bare sessions, ticket save → true, QR-only
    // checkout, invite details without commission or e-mail).
    flavour: 'custom',
    auth_fail_status: 401,
    app_name: 'NorvelVPN',
    app_description: 'NorvelVPN —— 一键连接，全球加速',
    app_url: '{base}',
    logo: null,
    // "{base}" is replaced with the address the request came in on
    tos_url: '{base}/legal/tos',
    privacy_url: '{base}/legal/privacy',
    telegram_discuss_link: null,
    telegram_customer_service: '@norvel_support',
    is_telegram: 1,
    is_email_verify: 1,
    is_invite_force: 0,
    email_whitelist_suffix: 0,
    is_captcha: 0,
    captcha_type: 'recaptcha',
    // addresses (or "@domain" suffixes) allowed to register without an e-mail code
    email_verify_skip: ['@skip.norvelvpn.test'],
    email_code_ttl: 300,
    email_code_resend_interval: 60,
    login_max_failures: 5,
    login_lock_minutes: 60,
    try_out_plan_id: 1,
    try_out_hours: 24,
    invite_commission_rate: 10,
    invite_max_unused: 5,
    notice_page_size: 5,
    ticket_single_open: false,
    currency: 'CNY',
    currency_symbol: '¥',
    withdraw_methods: ['支付宝', 'USDT'],
    withdraw_close: 0,
    subscribe_path: 's',
  };
}

function seed() {
  const t = now();
  const invites = seedInvites(t);
  return {
    config: defaultConfig(),
    plans: seedPlans(t),
    servers: seedServers(t),
    users: seedUsers(t),
    sessions: seedSessions(t),
    payments: seedPayments(),
    orders: seedOrders(t),
    notices: seedNotices(t),
    tickets: seedTickets(t),
    inviteCodes: invites.codes,
    commissionLogs: invites.logs,
    giftCards: seedGiftCards(),
    updates: seedUpdates(),
    mirrors: { primary: { mode: 'ok' }, mirror: { mode: 'ok' } },
    emailCodes: {},
    loginFailures: {},
    forgetFailures: {},
    reports: [],
    faults: [],
    seq: { user: 100, session: 100, order: 100, ticket: 100, message: 100, invite: 100, log: 100 },
  };
}

class PanelState {
  // `config` holds settings that every reset keeps (e.g. the flavour chosen at start).
  constructor(config = {}) {
    this.runtime = { ports: {} };
    this.startConfig = config;
    this.reset();
  }

  reset() {
    Object.assign(this, seed());
    Object.assign(this.config, this.startConfig);
  }

  get stock() { return this.config.flavour === 'stock'; }

  nextId(kind) { return ++this.seq[kind]; }

  userByEmail(email) {
    const e = String(email || '').toLowerCase();
    return this.users.find((u) => u.email === e);
  }
  userById(id) { return this.users.find((u) => u.id === id); }
  userBySubscribeToken(token) { return this.users.find((u) => u.token === token); }
  plan(id) { return this.plans.find((p) => p.id === Number(id)); }

  // The panel's "available" rule: not banned, allowance left, not past expiry (null = never).
  userAvailable(user) {
    if (user.banned || user.transfer_enable <= 0) return false;
    if (user.u + user.d >= user.transfer_enable) return false;
    return user.expired_at === null || user.expired_at > now();
  }

  usableServers(user) {
    if (!this.userAvailable(user)) return [];
    const plan = this.plan(user.plan_id);
    if (!plan) return [];
    return this.servers.filter((s) => s.group_ids.includes(plan.group_id)).sort((a, b) => a.sort - b.sort);
  }

  // Creates a signed-in session from the request's device headers.
  createSession(user, headers = {}) {
    const t = now();
    const s = session({
      id: this.nextId('session'), user_id: user.id, created_at: t, last_used_at: t,
      device_id: headers['x-device-id'] || null,
      device_name: headers['x-device-name'] || null,
      platform: headers['x-device-platform'] || null,
      os_version: headers['x-device-os-version'] || null,
      app_version: headers['x-app-version'] || null,
      user_agent: headers['user-agent'] || null,
    });
    this.sessions.push(s);
    user.last_login_at = t;
    return s;
  }

  // A code is single-use; a wrong one leaves it in place.
  takeEmailCode(email, code) {
    const key = String(email || '').toLowerCase();
    const entry = this.emailCodes[key];
    if (!entry || entry.expires_at < now() || String(entry.code) !== String(code)) return false;
    delete this.emailCodes[key];
    return true;
  }

  sessionByToken(token) { return this.sessions.find((s) => s.token === token); }

  skipVerifyAllowed(email) {
    const e = String(email || '').toLowerCase();
    return this.config.email_verify_skip.some((entry) => {
      const x = String(entry).toLowerCase();
      return x.startsWith('@') ? e.endsWith(x) : e === x;
    });
  }
}

module.exports = { PanelState, GB, DAY, HOUR, now, hash, randomToken, uuidFrom, newUser, DEMO_EMAIL, DEMO_PASSWORD };
