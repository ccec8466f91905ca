import { createPinia, setActivePinia } from 'pinia';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useToastStore } from '@/stores/toast';

describe('toast store', () => {
  beforeEach(() => {
    setActivePinia(createPinia());
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  it('replaces the current toast at once; dismissing the first id leaves the second', () => {
    const toast = useToastStore();
    const first = toast.info('one');
    const second = toast.error('two', 'why');
    expect(toast.current).toMatchObject({ id: second, kind: 'error', text: 'two', detail: 'why' });
    toast.dismiss(first);
    expect(toast.current?.id).toBe(second);
    toast.dismiss(second);
    expect(toast.current).toBeNull();
  });

  it('dismiss without an id removes whatever is shown', () => {
    const toast = useToastStore();
    toast.warning('w');
    toast.dismiss();
    expect(toast.current).toBeNull();
  });

  it.each([
    ['success', 3000],
    ['info', 3000],
    ['warning', 5000],
    ['error', 5000],
  ] as const)('%s lives %i ms', (kind, lifetime) => {
    const toast = useToastStore();
    toast[kind]('x');
    vi.advanceTimersByTime(lifetime - 1);
    expect(toast.current).not.toBeNull();
    vi.advanceTimersByTime(1);
    expect(toast.current).toBeNull();
  });

  it('a replacement restarts the timer, and the old timer cannot remove it', () => {
    const toast = useToastStore();
    toast.success('first');
    vi.advanceTimersByTime(2500);
    toast.show({ kind: 'info', text: 'second', lifetimeMs: 1000 });
    vi.advanceTimersByTime(900);
    expect(toast.current?.text).toBe('second');
    vi.advanceTimersByTime(100);
    expect(toast.current).toBeNull();
  });
});
