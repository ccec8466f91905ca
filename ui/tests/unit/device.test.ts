import { beforeEach, describe, expect, it } from 'vitest';
import { deviceId, platformLabel, platformWord } from '@/api/device';

const KEY = 'norvel.desktop.device_id';

describe('device id', () => {
  beforeEach(() => localStorage.clear());

  it('keeps a stored id of 12 characters or more', () => {
    localStorage.setItem(KEY, 'abcdefghijkl');
    expect(deviceId()).toBe('abcdefghijkl');
  });

  it.each([['abcdefghijk'], [''], [null]])('replaces the stored value %j and stores the new id', (stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    const id = deviceId();
    expect(id).not.toBe(stored);
    expect(id.length).toBeGreaterThanOrEqual(12);
    expect(localStorage.getItem(KEY)).toBe(id);
    expect(deviceId()).toBe(id);
  });
});

describe('platform word and label', () => {
  it.each([
    ['macos', '', 'macos', 'macOS'],
    ['linux', 'Mozilla/5.0 (Macintosh)', 'linux', 'Linux'],
    [undefined, 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows', 'Windows'],
    [undefined, 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7)', 'macos', 'macOS'],
    ['freebsd', 'Mozilla/5.0 (X11; Linux x86_64)', 'linux', 'Linux'],
    [undefined, 'Mozilla/5.0 (X11; FreeBSD amd64)', 'unknown', 'Desktop'],
  ])('shell %s with agent %j → %s', (id, agent, word, label) => {
    const w = platformWord(id, agent);
    expect(w).toBe(word);
    expect(platformLabel(w)).toBe(label);
  });
});
