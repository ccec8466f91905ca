import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { readSendResult, readSession } from '@/api/passport';
import { configureService } from '@/api/service';
import type { NativeFetchRequest, NativeFetchResponse } from '@/bridge/types';
import { storageKeys } from '@/lib/storage';
import { useAuthStore } from '@/stores/auth';
import { useToastStore } from '@/stores/toast';
import { useUserStore } from '@/stores/user';
import { installNative } from './native';

describe('service answers', () => {
  it.each<[unknown, { sent: boolean; emailVerifySkipAllowed: boolean }]>([
    [true, { sent: true, emailVerifySkipAllowed: false }],
    [{ sent: true, email_verify_skip_allowed: false }, { sent: true, emailVerifySkipAllowed: false }],
    [{ sent: false, email_verify_skip_allowed: true }, { sent: false, emailVerifySkipAllowed: true }],
    [{ sent: 'yes', email_verify_skip_allowed: 1 }, { sent: false, emailVerifySkipAllowed: false }],
    [false, { sent: false, emailVerifySkipAllowed: false }],
    [null, { sent: false, emailVerifySkipAllowed: false }],
  ])('send result %j', (data, expected) => {
    expect(readSendResult(data)).toEqual(expected);
  });

  it.each<[string, unknown, string]>([
    ['auth_data first', { data: { auth_data: 'Bearer a', token: 'sub' } }, 'Bearer a'],
    ['an empty auth_data falls back to token', { data: { auth_data: '', token: 'sub' } }, 'sub'],
  ])('session token: %s', (_case, body, token) => {
    expect(readSession(body as never, 'login').token).toBe(token);
  });

  it.each<[unknown, string]>([
    [{ message: '账户异常', data: { auth_data: '' } }, '账户异常'],
    [{ data: {} }, 'register: missing token'],
    [null, 'register: missing token'],
  ])('no token in %j fails with %s', (body, message) => {
    expect(() => readSession(body as never, 'register')).toThrow(message);
  });
});

describe('sign-in state', () => {
  const requests: Array<{ path: string; body: unknown }> = [];
  const answers: Record<string, NativeFetchResponse> = {};
  const native = installNative({
    auth_save_token: () => null,
    auth_set_subscribe_url: () => null,
    subscription_refresh: () => null,
    window_show_main: () => null,
  });
  window.__NORVEL__!.serviceBases = ['https://panel.test'];
  window.__NORVEL__!.fetch = async (request: NativeFetchRequest) => {
    const path = new URL(request.url).pathname.replace('/api/v1', '');
    requests.push({ path, body: request.body === undefined ? undefined : JSON.parse(request.body) });
    return answers[path] ?? { status: 404, body: '{"message":"not found"}' };
  };
  const reply = (status: number, body: unknown): NativeFetchResponse => ({ status, body: JSON.stringify(body) });
  const settle = () => vi.advanceTimersByTimeAsync(0);

  beforeEach(() => {
    setActivePinia(createPinia());
    vi.useFakeTimers();
    window.localStorage.clear();
    requests.length = 0;
    native.invoke.mockClear();
    for (const key of Object.keys(answers)) delete answers[key];
    const user = useUserStore();
    configureService({ token: () => user.token, onSessionInvalidated: () => undefined });
  });
  afterEach(() => vi.useRealTimers());

  it('signing in saves the token, remembers the address, syncs the subscription and opens the home page', async () => {
    answers['/passport/auth/login'] = reply(200, { status: 'success', data: { auth_data: '', token: 'sub-token', subscribe_url: 'https://s/1' } });
    answers['/user/getSubscribe'] = reply(200, { status: 'success', data: { subscribe_url: 'https://s/2' } });
    const auth = useAuthStore();
    expect(await auth.enter('login', { email: ' demo@norvelvpn.test ', password: 'Demo123456' })).toBe(true);
    await settle();
    expect(native.invoke.mock.calls.map(([command, args]) => [command, args])).toEqual(
      expect.arrayContaining([
        ['auth_save_token', { token: 'sub-token', subscribeUrl: 'https://s/1' }],
        ['auth_set_subscribe_url', { url: 'https://s/2' }],
        ['subscription_refresh', {}],
        ['window_show_main', { path: '/home' }],
      ]),
    );
    expect(native.commands().indexOf('auth_set_subscribe_url')).toBeLessThan(native.commands().indexOf('subscription_refresh'));
    expect(window.localStorage.getItem(storageKeys.lastEmail)).toBe('demo@norvelvpn.test');
    expect(useUserStore().token).toBe('sub-token');
    expect(useToastStore().current).toMatchObject({ kind: 'success', text: '登录成功' });
    expect(auth.submitting).toBe(false);
  });

  it('a refused registration shows the service words and opens nothing', async () => {
    answers['/passport/auth/register'] = reply(422, { message: '必须使用邀请码才可以注册', errors: {} });
    const auth = useAuthStore();
    expect(await auth.enter('register', { email: 'new@x.co', password: 'Demo123456' })).toBe(false);
    expect(auth.formError).toBe('必须使用邀请码才可以注册');
    expect(native.commands()).toEqual([]);
    expect(window.localStorage.getItem(storageKeys.lastEmail)).toBeNull();
  });

  it('a failed keychain save is not reported as a wrong password', async () => {
    answers['/passport/auth/login'] = reply(200, { status: 'success', data: { auth_data: 'Bearer a' } });
    native.handlers.auth_save_token = () => {
      throw { kind: 'Io', message: 'keychain locked' };
    };
    const auth = useAuthStore();
    expect(await auth.enter('login', { email: 'a@b.co', password: 'Demo123456' })).toBe(false);
    expect(auth.formError).toBe('keychain locked');
    expect(native.commands()).not.toContain('window_show_main');
    native.handlers.auth_save_token = () => null;
  });

  it('one countdown for the page, started only by a sent code, counting down to 0', async () => {
    answers['/passport/comm/sendEmailVerify'] = reply(200, { status: 'success', data: true });
    const auth = useAuthStore();
    await auth.sendCode(' demo@norvelvpn.test ');
    expect(requests).toEqual([{ path: '/passport/comm/sendEmailVerify', body: { email: 'demo@norvelvpn.test' } }]);
    expect(auth.countdown).toBe(60);
    await auth.sendCode('demo@norvelvpn.test');
    expect(requests).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(59_000);
    expect(auth.countdown).toBe(1);
    await vi.advanceTimersByTimeAsync(5_000);
    expect(auth.countdown).toBe(0);
  });

  it('a code request the service fails shows its words in the banner and a toast', async () => {
    answers['/passport/comm/sendEmailVerify'] = reply(200, { status: 'fail', message: '验证码已发送，请过一会儿再请求' });
    const auth = useAuthStore();
    await auth.sendCode('demo@norvelvpn.test');
    expect(auth.countdown).toBe(0);
    expect(auth.formError).toBe('验证码已发送，请过一会儿再请求');
    expect(useToastStore().current).toMatchObject({ kind: 'error', text: '验证码已发送，请过一会儿再请求' });
  });
});
