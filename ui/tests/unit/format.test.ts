import { describe, expect, it } from 'vitest';
import {
  badgeText,
  daysUntil,
  formatBytes,
  formatCents,
  formatDateTime,
  formatDuration,
  formatRelativeTime,
  formatSpeed,
} from '@/lib/format';

describe('formatSpeed', () => {
  it.each([
    [0, '0', 'B/s'],
    [1023, '1023', 'B/s'],
    [1024, '1.00', 'KB/s'],
    [15_360, '15.0', 'KB/s'],
    [5.6, '6', 'B/s'],
    [3 * 1024 ** 3, '3.00', 'GB/s'],
    [2048 * 1024 ** 3, '2048.0', 'GB/s'],
    [-5, '0', 'B/s'],
    [Number.NaN, '0', 'B/s'],
    [Number.POSITIVE_INFINITY, '0', 'B/s'],
  ])('%s → %s %s', (input, value, unit) => {
    expect(formatSpeed(input)).toEqual({ value, unit });
  });
});

describe('formatBytes', () => {
  it.each([
    [512, '512 B'],
    [1536, '1.50 KB'],
    [200 * 1024 ** 3, '200.0 GB'],
    [5 * 1024 ** 4, '5.00 TB'],
    [-1, '0 B'],
  ])('%s → %s', (input, expected) => {
    expect(formatBytes(input)).toBe(expected);
  });
});

describe('formatDuration', () => {
  it.each([
    [0, '00:00'],
    [65, '01:05'],
    [59.9, '00:59'],
    [3599, '59:59'],
    [3600, '01:00:00'],
    [90_061, '25:01:01'],
    [-1, '00:00'],
    [Number.NaN, '00:00'],
  ])('%s s → %s', (input, expected) => {
    expect(formatDuration(input)).toBe(expected);
  });
});

describe('daysUntil', () => {
  const now = Date.UTC(2025, 2, 7, 12);
  it.each([
    [null, null],
    [now / 1000 + 86_400 * 3 + 10, 3],
    [now / 1000 + 86_399, 0],
    [now / 1000 - 1, -1],
  ])('%s → %s', (input, expected) => {
    expect(daysUntil(input, now)).toBe(expected);
  });
});

describe('formatCents', () => {
  it.each([
    [0, '0.00'],
    [1, '0.01'],
    [6800, '68.00'],
    [12_345, '123.45'],
    [-100, '0.00'],
    [Number.NaN, '0.00'],
  ])('%s → %s', (input, expected) => {
    expect(formatCents(input)).toBe(expected);
  });
});

describe('formatDateTime', () => {
  it('pads every part to two digits in local time', () => {
    const local = new Date(2025, 2, 7, 9, 5).getTime() / 1000;
    expect(formatDateTime(local)).toBe('2025-03-07 09:05');
  });

  it.each([[0], [-5], [null], [undefined], [Number.NaN]])('%s → —', (input) => {
    expect(formatDateTime(input)).toBe('—');
  });
});

describe('formatRelativeTime', () => {
  const now = new Date(2025, 5, 15, 12, 0, 0).getTime();
  const ago = (seconds: number) => now / 1000 - seconds;
  it.each([
    [ago(0), '刚刚'],
    [ago(59), '刚刚'],
    [ago(60), '1 分钟前'],
    [ago(59 * 60 + 59), '59 分钟前'],
    [ago(61 * 60), '1 小时前'],
    [ago(23 * 3600 + 3599), '23 小时前'],
    [ago(86_400), '1 天前'],
    [ago(29 * 86_400 + 86_399), '29 天前'],
    [ago(30 * 86_400), formatDateTime(ago(30 * 86_400))],
    [ago(-10), '—'],
    [0, '—'],
    [null, '—'],
  ])('%s → %s', (input, expected) => {
    expect(formatRelativeTime(input, now)).toBe(expected);
  });

  it('gives the full date for 30 days ago', () => {
    expect(formatRelativeTime(ago(30 * 86_400), now)).toMatch(/^2025-05-16 12:00$/);
  });
});

describe('badgeText', () => {
  it.each([
    [0, ''],
    [-3, ''],
    [1, '1'],
    [99, '99'],
    [100, '99+'],
    [98 + 3, '99+'],
  ])('%s → "%s"', (input, expected) => {
    expect(badgeText(input)).toBe(expected);
  });
});
