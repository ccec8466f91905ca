import { text } from '@/i18n';

const DAY_MS = 86_400_000;

export interface Scaled {
  value: string;
  unit: string;
}

// Divides by 1024 while the value is at least 1024 and a larger unit remains.
function scale(amount: number, units: readonly string[]): Scaled {
  if (!Number.isFinite(amount) || amount < 0) return { value: '0', unit: units[0] ?? '' };
  let value = amount;
  let index = 0;
  while (value >= 1024 && index < units.length - 1) {
    value /= 1024;
    index += 1;
  }
  const digits = index === 0 ? 0 : value < 10 ? 2 : 1;
  return { value: value.toFixed(digits), unit: units[index] ?? '' };
}

export const formatSpeed = (bytesPerSecond: number): Scaled =>
  scale(bytesPerSecond, ['B/s', 'KB/s', 'MB/s', 'GB/s']);

export function formatBytes(bytes: number): string {
  const { value, unit } = scale(bytes, ['B', 'KB', 'MB', 'GB', 'TB']);
  return `${value} ${unit}`;
}

const two = (n: number) => String(n).padStart(2, '0');

export function formatDuration(seconds: number): string {
  if (!Number.isFinite(seconds) || seconds < 0) return '00:00';
  const total = Math.floor(seconds);
  const hours = Math.floor(total / 3600);
  const minutes = Math.floor((total % 3600) / 60);
  const rest = total % 60;
  return hours > 0 ? `${two(hours)}:${two(minutes)}:${two(rest)}` : `${two(minutes)}:${two(rest)}`;
}

export function daysUntil(unixSeconds: number | null, now = Date.now()): number | null {
  if (unixSeconds === null) return null;
  return Math.floor((unixSeconds * 1000 - now) / DAY_MS);
}

export function formatCents(cents: number): string {
  if (!Number.isFinite(cents) || cents < 0) return '0.00';
  return (cents / 100).toFixed(2);
}

/** Yuan without decimals when whole, else with two. */
export function yuan(cents: number): string {
  return cents % 100 === 0 ? String(cents / 100) : (cents / 100).toFixed(2);
}

/** Yuan rounded to a whole number. */
export const wholeYuan = (cents: number): string => String(Math.round(cents / 100));

/**
 * Money as the page shows it, with the currency sign: `exact` with two
 * decimals (orders, commission), `short` without decimals when whole (plan
 * prices), `whole` rounded (period prices and savings).
 */
export function formatMoney(cents: number, style: 'exact' | 'short' | 'whole' = 'exact'): string {
  const amount = style === 'exact' ? formatCents(cents) : style === 'short' ? yuan(cents) : wholeYuan(cents);
  return `${text('common.yuan')}${amount}`;
}

export function formatDateTime(unixSeconds: number | null | undefined): string {
  if (unixSeconds == null || !Number.isFinite(unixSeconds) || unixSeconds <= 0) return text('common.dash');
  const d = new Date(unixSeconds * 1000);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${two(d.getHours())}:${two(d.getMinutes())}`;
}

export function formatRelativeTime(unixSeconds: number | null | undefined, now = Date.now()): string {
  if (unixSeconds == null || !Number.isFinite(unixSeconds) || unixSeconds <= 0) return text('common.dash');
  const age = Math.floor(now / 1000 - unixSeconds);
  if (age < 0) return text('common.dash');
  if (age < 60) return text('time.just_now');
  if (age < 3600) return text('time.minutes_ago', { n: Math.floor(age / 60) });
  if (age < 86_400) return text('time.hours_ago', { n: Math.floor(age / 3600) });
  if (age < 30 * 86_400) return text('time.days_ago', { n: Math.floor(age / 86_400) });
  return formatDateTime(unixSeconds);
}

/** Badge text: nothing at 0 (or below), "99+" above 99. */
export function badgeText(count: number): string {
  if (!Number.isFinite(count) || count <= 0) return '';
  return count > 99 ? '99+' : String(Math.floor(count));
}
