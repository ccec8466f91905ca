import { beforeEach, describe, expect, it, vi } from 'vitest';
import { removeDevice, fetchDevices } from '@/api/devices';
import { serviceRequest } from '@/api/service';
import { deviceKey, deviceList, mapSession, markThisMachine, mergeDevices, platformOf } from '@/lib/devices';
import { answerBy, failWith, ok, pathsOf } from './serviceDouble';

vi.mock('@/api/service', async (original) => ({ ...(await original<object>()), serviceRequest: vi.fn() }));
const request = vi.mocked(serviceRequest);
beforeEach(() => {
  request.mockReset();
});

const MAC_WEBVIEW = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 QtWebEngine/6.4.2 Chrome/102';

describe('session mapping', () => {
  it('reads the device fields, trimming texts and turning numbers into text', () => {
    expect(
      mapSession({
        id: 12,
        device_id: ' A1B2 ',
        device_name: ' Pixel 8 ',
        platform: 'Android',
        os_version: 14,
        app_version: '2.3.1',
        user_agent: 'ClashMetaForAndroid/2.10.1.Meta',
        last_used_at: 1_714_700_000,
        is_current: 1,
      }),
    ).toEqual({
      id: '12',
      deviceId: 'A1B2',
      name: 'Pixel 8',
      platform: 'android',
      osVersion: '14',
      appVersion: '2.3.1',
      userAgent: 'ClashMetaForAndroid/2.10.1.Meta',
      lastActiveAt: 1_714_700_000,
      isCurrent: true,
      sessionIds: ['12'],
    });
  });

  it.each([
    ['seconds', { last_used_at: 1_714_700_000 }, 1_714_700_000],
    ['milliseconds', { last_used_at: 1_714_700_000_123 }, 1_714_700_000],
    ['seconds as text', { last_used_at: '1714700000' }, 1_714_700_000],
    ['milliseconds as text', { last_used_at: '1714700000999' }, 1_714_700_000],
    ['an ISO date', { last_used_at: '2024-05-03T01:33:20.000000Z' }, 1_714_700_000],
    ['the next usable field', { last_used_at: null, last_login_at: 0, updated_at: 'soon', created_at: 1_714_700_000 }, 1_714_700_000],
    ['nothing usable', { last_used_at: -5, created_at: '' }, 0],
  ])('last active from %s', (_case, times, expected) => {
    expect(mapSession({ id: 1, ...times }).lastActiveAt).toBe(expected);
  });

  it.each([
    ['a 32-hex token name with no user agent', { name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0' }, ''],
    ['a 20-character random token name', { name: 'aB3dE5gH7jK9mN1pQ3sT' }, ''],
    ['a short name', { name: 'laptop' }, 'laptop'],
    ['an opaque name next to a user agent', { name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0', user_agent: 'x' }, '9f8e7d6c5b4a39281706f5e4d3c2b1a0'],
    ['a device name that looks opaque', { device_name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0' }, '9f8e7d6c5b4a39281706f5e4d3c2b1a0'],
    ['a model', { model: 'iPhone15,2' }, 'iPhone15,2'],
  ])('name of %s', (_case, fields, name) => {
    expect(mapSession({ id: 1, ...fields }).name).toBe(name);
  });

  it.each([
    ['', 'unknown'],
    ['Android', 'android'],
    ['NorvelVPN/1.4.0 CFNetwork/1494 Darwin/23.4.0 (iPhone)', 'ios'],
    ['iPad', 'ios'],
    ['NorvelVPN-Desktop/0.9.8 (Windows)', 'windows'],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
    [MAC_WEBVIEW, 'macos'],
    ['NorvelVPN-Desktop/1.0.0 (macOS)', 'macos'],
    ['Mozilla/5.0 (X11; Linux x86_64)', 'linux'],
    ['node', 'unknown'],
  ])('platform of %j is %s', (text, platform) => {
    expect(platformOf(text)).toBe(platform);
  });

  it('the platform field wins over the user agent', () => {
    expect(mapSession({ platform: 'linux', user_agent: 'Android' }).platform).toBe('linux');
    expect(mapSession({ platform: ' ', user_agent: 'Android' }).platform).toBe('android');
  });
});

describe('merging sessions of one device', () => {
  it.each([
    [
      'device ids differing in case and blanks',
      { id: 1, device_id: 'a1b2c3', device_name: 'Pixel 8', os_version: '14', last_used_at: 2000 },
      { id: 2, device_id: ' A1B2C3 ', device_name: 'Pixel 7', os_version: '13', last_used_at: 1000 },
    ],
    [
      'device ids with inner blank runs',
      { id: 1, device_id: 'my  phone', device_name: 'Pixel 8', os_version: '14', last_used_at: 2000 },
      { id: 2, device_id: 'MY PHONE', device_name: 'Pixel 7', os_version: '13', last_used_at: 1000 },
    ],
    [
      'user agents differing only in the desktop program version',
      { id: 1, user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)', device_name: 'Pixel 8', os_version: '14', last_used_at: 2000 },
      { id: 2, user_agent: 'norvelvpn-desktop/0.9.8 (macOS)', device_name: 'Pixel 7', os_version: '13', last_used_at: 1000 },
    ],
    [
      'user agents differing only in the Android client version',
      { id: 1, user_agent: 'ClashMetaForAndroid/2.10.1.Meta', device_name: 'Pixel 8', os_version: '14', last_used_at: 2000 },
      { id: 2, user_agent: 'ClashMetaForAndroid/2.9.0.Meta', device_name: 'Pixel 7', os_version: '13', last_used_at: 1000 },
    ],
  ])('%s become one row with the newer fields', (_case, newer, older) => {
    for (const order of [[newer, older], [older, newer]]) {
      const merged = mergeDevices(order.map(mapSession));
      expect(merged).toHaveLength(1);
      expect(merged[0]).toMatchObject({ id: '1', name: 'Pixel 8', osVersion: '14', lastActiveAt: 2000 });
      expect(new Set(merged[0]!.sessionIds)).toEqual(new Set(['1', '2']));
    }
  });

  it('keeps a device id from either session and the current mark from either', () => {
    const merged = mergeDevices([
      mapSession({ id: 1, device_id: 'D', last_used_at: 5, is_current: true }),
      mapSession({ id: 2, device_id: 'd', last_used_at: 9 }),
    ]);
    expect(merged).toEqual([expect.objectContaining({ id: '2', deviceId: 'd', isCurrent: true, sessionIds: ['2', '1'] })]);
  });

  it('on a tie the later session supplies the fields', () => {
    const merged = mergeDevices([
      mapSession({ id: 1, device_id: 'd', device_name: 'first', last_used_at: 5 }),
      mapSession({ id: 2, device_id: 'd', device_name: 'second', last_used_at: 5 }),
    ]);
    expect(merged[0]?.name).toBe('second');
  });

  it.each([
    ['other desktop platforms', { user_agent: 'NorvelVPN-Desktop/1.0.0 (Windows)' }, { user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)' }],
    ['different device ids', { device_id: 'a' }, { device_id: 'b' }],
    ['different labels', { device_name: 'Mac mini' }, { device_name: 'MacBook' }],
  ])('%s stay apart', (_case, a, b) => {
    expect(mergeDevices([mapSession({ id: 1, ...a }), mapSession({ id: 2, ...b })])).toHaveLength(2);
  });

  it.each([
    [{ device_id: ' AB  C ' }, 'device:ab c'],
    [{ user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)' }, 'ua:macos:norvelvpn-desktop (macos)'],
    [{ platform: 'ios', device_name: 'iPhone 15', os_version: '17.4' }, 'label:ios|iphone 15|17.4'],
    [{ name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0', os_version: 'macOS' }, 'label:macos'],
    [{ name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0' }, 'session:1'],
    [{ id: '', name: '9f8e7d6c5b4a39281706f5e4d3c2b1a0' }, 'legacy:unknown'],
  ])('key of %j is %s', (fields, key) => {
    expect(deviceKey(mapSession({ id: 1, ...fields }))).toBe(key);
  });

  it('lists the newest device first', () => {
    const list = mergeDevices([
      mapSession({ id: 1, device_id: 'a', last_used_at: 10 }),
      mapSession({ id: 2, device_id: 'b', last_used_at: 30 }),
      mapSession({ id: 3, device_id: 'c', last_used_at: 20 }),
    ]);
    expect(list.map((d) => d.id)).toEqual(['2', '3', '1']);
  });
});

describe('this machine', () => {
  const sessions = [
    { id: 1, platform: 'macos', user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)', device_id: 'm1', last_used_at: 100 },
    { id: 2, platform: 'macos', user_agent: 'NorvelVPN-Desktop/1.0.0 (macOS)', device_id: 'm2', last_used_at: 300 },
    { id: 3, platform: 'macos', user_agent: 'Safari', device_id: 'm3', last_used_at: 500 },
    { id: 4, platform: 'windows', user_agent: 'NorvelVPN-Desktop/1.0.0 (Windows)', last_used_at: 900 },
  ];

  it('on a Mac the newest macOS desktop session is taken as this machine', () => {
    expect(deviceList(sessions, MAC_WEBVIEW).filter((d) => d.isCurrent).map((d) => d.id)).toEqual(['2']);
  });

  it('a current mark from the service is kept as it is', () => {
    const marked = deviceList([...sessions, { id: 5, device_id: 'x', is_current: true }], MAC_WEBVIEW);
    expect(marked.filter((d) => d.isCurrent).map((d) => d.id)).toEqual(['5']);
  });

  it('without a platform to go by, the newest session is this one (the listing request just used it)', () => {
    const records = mergeDevices(sessions.map(mapSession));
    expect(markThisMachine(records, 'curl/8').filter((d) => d.isCurrent).map((d) => d.id)).toEqual(['4']);
  });

  it("a stock panel's bare sessions: one row each, and the newest is never offered for removal", () => {
    // Stock sessions are API tokens: a random name, ISO times, no device field, no current flag.
    const bare = (id: number, lastUsed: string) => ({
      id,
      tokenable_type: 'App\\Models\\User',
      name: 'q3ZkP0aXb7Lm2Nc8Rt5Y',
      abilities: ['*'],
      last_used_at: lastUsed,
      created_at: '2026-05-01T10:00:00.000000Z',
    });
    const list = deviceList(
      [bare(12, '2026-05-03T10:11:12.000000Z'), bare(13, '2026-05-03T10:20:00.000000Z'), bare(14, '2026-05-02T08:00:00.000000Z')],
      MAC_WEBVIEW,
    );
    expect(list.map((d) => [d.id, d.sessionIds, d.isCurrent])).toEqual([
      ['13', ['13'], true],
      ['12', ['12'], false],
      ['14', ['14'], false],
    ]);
  });
});

describe('reading and removing sessions', () => {
  it('reads the session list, and the device list only when that fails', async () => {
    answerBy(request, {
      '/user/getActiveSession': () => ok({ sessions: [{ id: 1, device_id: 'a' }] }),
      '/user/device/fetch': () => ok([{ id: 9 }]),
    });
    expect((await fetchDevices('')).map((d) => d.id)).toEqual(['1']);
    expect(pathsOf(request)).toEqual(['/user/getActiveSession']);

    request.mockReset();
    answerBy(request, { '/user/getActiveSession': () => ok([]), '/user/device/fetch': () => ok([{ id: 9 }]) });
    expect(await fetchDevices('')).toEqual([]);

    request.mockReset();
    answerBy(request, { '/user/device/fetch': () => ok({ devices: [{ id: 9 }] }) });
    expect((await fetchDevices('')).map((d) => d.id)).toEqual(['9']);
  });

  it('removing a row ends every session merged into it', async () => {
    const removed: unknown[] = [];
    answerBy(request, {
      '/user/removeActiveSession': ({ body }) => {
        removed.push(body);
        return ok(true);
      },
    });
    const [row] = mergeDevices([
      mapSession({ id: 1, device_id: 'pixel', last_used_at: 9 }),
      mapSession({ id: 2, device_id: ' PIXEL ', last_used_at: 3 }),
    ]);
    await expect(removeDevice(row!)).resolves.toEqual([]);
    expect(removed).toEqual([
      { id: '1', session_id: '1', device_id: '1' },
      { id: '2', session_id: '2', device_id: '2' },
    ]);
  });

  it.each([
    ['the session endpoint fails', failWith(404, 'no route'), () => ok(true), []],
    ['the session endpoint answers fail', () => ({ status: 'fail', message: 'no' }), () => ok(true), []],
    ['both fail', failWith(500, 'x'), failWith(400, '设备不存在'), ['1']],
  ])('when %s the device endpoint is tried', async (_case, session, device, left) => {
    answerBy(request, { '/user/removeActiveSession': session, '/user/device/remove': device });
    await expect(removeDevice({ sessionIds: ['1'] })).resolves.toEqual(left);
    expect(pathsOf(request)).toEqual(['/user/removeActiveSession', '/user/device/remove']);
  });
});
