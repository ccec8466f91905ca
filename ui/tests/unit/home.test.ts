import { describe, expect, it } from 'vitest';
import type { ConnectionState } from '@/bridge/types';
import { bannerText, connectDisabled, connectFailureDetail, connectHint, planCard, usageHint } from '@/lib/home';
import type { UserInfo } from '@/stores/user';

const NOW = Date.UTC(2026, 2, 7);
const DAY_S = 86_400;
const info = (extra: Partial<UserInfo> = {}): UserInfo => ({
  email: 'demo@norvelvpn.test',
  tier: 'PREMIUM',
  expiredAt: NOW / 1000 + 30 * DAY_S,
  trafficUsedBytes: 0,
  trafficTotalBytes: 0,
  ...extra,
});
const signedIn = { loggedIn: true, planExpired: false, trafficExhausted: false };

describe('connect button', () => {
  it.each<[ConnectionState, string]>([
    ['NotLoggedIn', '点击连接'],
    ['Disconnected', '点击连接'],
    ['Connecting', '请稍候'],
    ['Disconnecting', '请稍候'],
    ['Connected', '点击断开'],
    ['ConnectFailed', '点击重试'],
    ['CoreCrashed', '请重启 App'],
  ])('%s hints %s', (state, hint) => {
    expect(connectHint(state)).toBe(hint);
  });

  it.each<[string, ConnectionState, typeof signedIn, boolean]>([
    ['signed in and idle', 'Disconnected', signedIn, false],
    ['after a failure', 'ConnectFailed', signedIn, false],
    ['signed out', 'NotLoggedIn', { ...signedIn, loggedIn: false }, true],
    ['plan expired', 'Disconnected', { ...signedIn, planExpired: true }, true],
    ['traffic used up', 'Disconnected', { ...signedIn, trafficExhausted: true }, true],
    ['connected when the plan has expired: can disconnect', 'Connected', { ...signedIn, planExpired: true }, false],
    ['connected with the traffic used up: can disconnect', 'Connected', { ...signedIn, trafficExhausted: true }, false],
    ['connecting', 'Connecting', signedIn, true],
    ['disconnecting', 'Disconnecting', signedIn, true],
  ])('%s → disabled %s', (_case, state, account, disabled) => {
    expect(connectDisabled(state, account)).toBe(disabled);
  });

  it.each<[unknown, string]>([
    [{ kind: 'Core', message: "core exited: 'proxies' is empty" }, '当前账号暂无可连接节点，请先选择可用套餐'],
    [new Error("profile: missing 'proxies' field"), '当前账号暂无可连接节点，请先选择可用套餐'],
    ["'proxies' is not a sequence", '当前账号暂无可连接节点，请先选择可用套餐'],
    [{ kind: 'Permission', message: 'not logged in' }, 'not logged in'],
    [{ kind: 'Timeout' }, 'Timeout'],
    [null, '发生未知错误'],
  ])('failure %j reads %s', (error, detail) => {
    expect(connectFailureDetail(error)).toBe(detail);
  });
});

describe('banner', () => {
  it.each<[string, ConnectionState, typeof signedIn, string | null]>([
    ['signed out, even when crashed', 'CoreCrashed', { ...signedIn, loggedIn: false, planExpired: true }, null],
    ['engine crashed first', 'CoreCrashed', { ...signedIn, planExpired: true }, '内核异常，请重启 App'],
    ['plan expired before traffic', 'Disconnected', { ...signedIn, planExpired: true, trafficExhausted: true }, '套餐已过期，请续费'],
    ['traffic used up', 'Connected', { ...signedIn, trafficExhausted: true }, '流量已用完，请续费'],
    ['all well', 'Connected', signedIn, null],
  ])('%s', (_case, state, account, text) => {
    expect(bannerText(state, account)).toBe(text);
  });
});

describe('plan card', () => {
  it.each<[string, Parameters<typeof planCard>[0], { value: string; hint: string; tone: string }]>([
    ['signed out', { ...signedIn, loggedIn: false, info: info() }, { value: '未订阅', hint: '', tone: 'normal' }],
    ['account info still missing', { ...signedIn, info: null }, { value: '—', hint: '', tone: 'normal' }],
    ['no expiry', { ...signedIn, info: info({ expiredAt: null, tier: 'PRO' }) }, { value: '无限', hint: 'PRO', tone: 'normal' }],
    ['30 days left', { ...signedIn, info: info() }, { value: '30 天', hint: 'PREMIUM', tone: 'normal' }],
    ['3 days left', { ...signedIn, info: info({ expiredAt: NOW / 1000 + 3 * DAY_S + 60 }) }, { value: '3 天', hint: 'PREMIUM', tone: 'warning' }],
    ['hours left', { ...signedIn, info: info({ expiredAt: NOW / 1000 + 3600, tier: 'FREE' }) }, { value: '0 天', hint: '', tone: 'warning' }],
    ['expired', { ...signedIn, planExpired: true, info: info({ expiredAt: NOW / 1000 - 60 }) }, { value: '已过期', hint: 'PREMIUM', tone: 'error' }],
    ['traffic used up', { ...signedIn, trafficExhausted: true, info: info() }, { value: '30 天', hint: 'PREMIUM', tone: 'error' }],
  ])('%s', (_case, account, expected) => {
    expect(planCard(account, NOW)).toEqual(expected);
  });

  it('usage hint shows used / total only with a limit', () => {
    expect(usageHint(true, info({ trafficUsedBytes: 1024 ** 3, trafficTotalBytes: 200 * 1024 ** 3 }))).toBe('1.00 GB / 200.0 GB');
    expect(usageHint(true, info({ trafficTotalBytes: 0 }))).toBe('');
    expect(usageHint(false, info({ trafficTotalBytes: 10 }))).toBe('');
  });
});
