import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { configureService } from '@/api/service';
import { mapUserInfo, useUserStore } from '@/stores/user';
import { deferred, installNative } from './native';

describe('mapUserInfo', () => {
  it.each([
    [{ tier: 'premium', plan_id: 3 }, 'PREMIUM'],
    [{ tier: 'Trial' }, 'TRIAL'],
    [{ plan: { name: 'pro' }, plan_id: 4 }, 'PRO'],
    [{ tier: '', plan: { name: 'basic' } }, 'BASIC'],
    [{ tier: 'gold', plan_id: 2 }, 'BASIC'],
    [{ tier: 'FREE', plan_id: 2 }, 'BASIC'],
    [{ plan: { name: '高级套餐' }, plan_id: 0 }, 'FREE'],
    [{}, 'FREE'],
  ])('%j → tier %s', (data, tier) => {
    expect(mapUserInfo(data).tier).toBe(tier);
  });

  it.each([
    [{ expired_at: 1_900_000_000 }, 1_900_000_000],
    [{ expired_at: 0 }, null],
    [{ expired_at: null }, null],
    [{ expired_at: '1900000000' }, null],
  ])('expiry of %j → %s', (data, expiredAt) => {
    expect(mapUserInfo(data).expiredAt).toBe(expiredAt);
  });

  it('adds upload and download, missing counts as 0', () => {
    expect(mapUserInfo({ u: 5, d: 7, transfer_enable: 100, email: 'a@b.co' })).toEqual({
      email: 'a@b.co',
      tier: 'FREE',
      expiredAt: null,
      trafficUsedBytes: 12,
      trafficTotalBytes: 100,
    });
    expect(mapUserInfo({ d: 7 })).toMatchObject({ trafficUsedBytes: 7, trafficTotalBytes: 0 });
  });
});

describe('user store', () => {
  let signedIn = true;
  const native = installNative({
    auth_get_token: () => signedIn,
    auth_token_value: () => (signedIn ? 'Bearer one' : null),
    auth_save_token: () => null,
    auth_clear_token: () => {
      signedIn = false;
    },
  });
  const infoAnswer = { current: deferred<Response>() };
  window.__NORVEL__!.serviceBases = ['https://panel.test'];
  window.__NORVEL__!.fetch = async () => {
    const res = await infoAnswer.current.promise;
    return { status: res.status, body: await res.text() };
  };

  beforeEach(() => {
    setActivePinia(createPinia());
    signedIn = true;
    native.invoke.mockClear();
    infoAnswer.current = deferred<Response>();
    const user = useUserStore();
    configureService({ token: () => user.token, onSessionInvalidated: () => undefined });
  });

  it('derives plan expiry and exhausted traffic', async () => {
    const user = useUserStore();
    user.info = { email: '', tier: 'BASIC', expiredAt: Date.now() / 1000 - 60, trafficUsedBytes: 10, trafficTotalBytes: 10 };
    expect(user.planExpired).toBe(true);
    expect(user.trafficExhausted).toBe(true);
    user.info = { email: '', tier: 'PRO', expiredAt: null, trafficUsedBytes: 10, trafficTotalBytes: 0 };
    expect(user.planExpired).toBe(false);
    expect(user.trafficExhausted).toBe(false);
  });

  it('plan expiry follows the clock while the page stays open', async () => {
    vi.useFakeTimers();
    try {
      const user = useUserStore();
      user.info = { email: '', tier: 'BASIC', expiredAt: Math.floor(Date.now() / 1000) + 10, trafficUsedBytes: 0, trafficTotalBytes: 0 };
      expect(user.planExpired).toBe(false);
      await vi.advanceTimersByTimeAsync(11_000);
      expect(user.planExpired).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  it('tells its own sign-out apart, once', async () => {
    const user = useUserStore();
    await user.init();
    await user.logout('password_changed');
    expect(user.$state).toMatchObject({ loggedIn: false, token: null, info: null });
    expect(user.takeOwnSignOut()).toBe('password_changed');
    expect(user.takeOwnSignOut()).toBeNull();
  });

  it('a failed sign-out keeps the session and is not taken for its own later', async () => {
    native.handlers.auth_clear_token = () => {
      throw { kind: 'Io', message: 'keychain locked' };
    };
    const user = useUserStore();
    await user.init();
    await expect(user.logout('user')).rejects.toMatchObject({ kind: 'Io' });
    expect(user.loggedIn).toBe(true);
    expect(user.takeOwnSignOut()).toBeNull();
    native.handlers.auth_clear_token = () => {
      signedIn = false;
    };
  });

  it('account info that arrives after the session changed is dropped', async () => {
    const user = useUserStore();
    await user.init();
    const loading = user.loadInfo();
    await user.login('Bearer two', '');
    infoAnswer.current.resolve(new Response(JSON.stringify({ data: { email: 'old@x.co' } })));
    expect(await loading).toBe(false);
    expect(user.info).toBeNull();
  });

  it('loadInfo stores the mapped record and keeps the old one on failure', async () => {
    const user = useUserStore();
    await user.init();
    infoAnswer.current.resolve(new Response(JSON.stringify({ data: { email: 'a@b.co', tier: 'pro' } })));
    expect(await user.loadInfo()).toBe(true);
    expect(user.info).toMatchObject({ email: 'a@b.co', tier: 'PRO' });
    infoAnswer.current = deferred<Response>();
    infoAnswer.current.resolve(new Response('{"message":"no"}', { status: 400 }));
    expect(await user.loadInfo()).toBe(false);
    expect(user.info).toMatchObject({ email: 'a@b.co' });
  });
});
