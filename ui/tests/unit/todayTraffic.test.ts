import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { storageKeys } from '@/lib/storage';
import { addTraffic, parseCounters } from '@/lib/todayTraffic';
import { useTodayTrafficStore } from '@/stores/todayTraffic';
import { installNative } from './native';

const TODAY = '2026-03-07';

describe('stored counters', () => {
  it.each<[string, string | null, { up: number; down: number }]>([
    ["today's counters", JSON.stringify({ date: TODAY, up: 10, down: 20 }), { up: 10, down: 20 }],
    ["yesterday's counters", JSON.stringify({ date: '2026-03-06', up: 10, down: 20 }), { up: 0, down: 0 }],
    ['nothing stored', null, { up: 0, down: 0 }],
    ['unreadable JSON', '{"date":', { up: 0, down: 0 }],
    ['JSON that is not a record', 'null', { up: 0, down: 0 }],
    ['negative and non-numeric counts', JSON.stringify({ date: TODAY, up: -5, down: '7' }), { up: 0, down: 0 }],
  ])('%s', (_case, stored, expected) => {
    expect(parseCounters(stored, TODAY)).toEqual({ date: TODAY, ...expected });
  });

  it('a new date starts the counters again under that date', () => {
    const yesterday = { date: '2026-03-06', up: 100, down: 200 };
    expect(addTraffic(yesterday, 1, 2, TODAY)).toEqual({ date: TODAY, up: 1, down: 2 });
    expect(addTraffic({ date: TODAY, up: 1, down: 2 }, 3, -4, TODAY)).toEqual({ date: TODAY, up: 4, down: 2 });
  });
});

describe('today traffic store', () => {
  const native = installNative();
  const stored = () => JSON.parse(window.localStorage.getItem(storageKeys.trafficToday) ?? 'null');

  beforeEach(() => {
    setActivePinia(createPinia());
    window.localStorage.clear();
    vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
    vi.setSystemTime(new Date(2026, 2, 7, 23, 58));
  });
  afterEach(() => vi.useRealTimers());

  it('adds events, stores every tenth and on end, and starts the next day from zero', async () => {
    window.localStorage.setItem(storageKeys.trafficToday, JSON.stringify({ date: TODAY, up: 1000, down: 2000 }));
    const today = useTodayTrafficStore();
    await today.begin();
    for (let i = 0; i < 9; i += 1) native.emit('traffic-update', { up: 1, down: 2 });
    expect(today.total).toBe(3027);
    expect(stored()).toEqual({ date: TODAY, up: 1000, down: 2000 });
    native.emit('traffic-update', { up: 1, down: 2 });
    expect(stored()).toEqual({ date: TODAY, up: 1010, down: 2020 });

    vi.setSystemTime(new Date(2026, 2, 8, 0, 0, 30));
    vi.advanceTimersByTime(60_000);
    expect(today.total).toBe(0);
    native.emit('traffic-update', { up: 5, down: 6 });
    today.end();
    expect(stored()).toEqual({ date: '2026-03-08', up: 5, down: 6 });
    native.emit('traffic-update', { up: 5, down: 6 });
    expect(today.total).toBe(11);
  });

  it('a refused event subscription still shows the stored counters and never rejects', async () => {
    window.localStorage.setItem(storageKeys.trafficToday, JSON.stringify({ date: TODAY, up: 10, down: 20 }));
    native.listen.mockRejectedValueOnce('Event traffic-update not found');
    const today = useTodayTrafficStore();
    await expect(today.begin()).resolves.toBeUndefined();
    expect(today.total).toBe(30);
    today.end();
  });
});
