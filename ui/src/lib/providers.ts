import type { ProviderKind } from '@/bridge/commands';
import { text } from '@/i18n';

export interface ProviderRow {
  name: string;
  vehicle: string;
  count: string;
  updated: string;
}

/** Local date and time in the Chinese locale's form. */
export const zhDateTime = (d: Date): string => d.toLocaleString('zh-CN');

/**
 * A provider's update time; the raw text when it is not a date, "—" when
 * missing or zero (the engine reports a never-updated provider as the year 1).
 */
export function updatedText(value: unknown): string {
  if (typeof value !== 'string' || value.trim() === '') return text('common.dash');
  const d = new Date(value);
  if (Number.isNaN(d.getTime())) return value;
  return d.getTime() <= 0 ? text('common.dash') : zhDateTime(d);
}

function countText(kind: ProviderKind, entry: Record<string, unknown>): string {
  if (kind === 'proxies' && Array.isArray(entry.proxies)) return text('advanced.proxy_count', { n: entry.proxies.length });
  if (kind === 'rules' && typeof entry.ruleCount === 'number') return text('advanced.rule_count', { n: entry.ruleCount });
  return text('common.dash');
}

/** The rows of a `providers_list` answer, sorted by name. */
export function providerRows(answer: unknown, kind: ProviderKind): ProviderRow[] {
  const providers = (answer as { providers?: unknown } | null)?.providers;
  if (providers === null || typeof providers !== 'object') return [];
  return Object.values(providers as Record<string, unknown>)
    .filter((entry): entry is Record<string, unknown> => entry !== null && typeof entry === 'object')
    .map((entry) => ({
      name: typeof entry.name === 'string' ? entry.name : '',
      vehicle: typeof entry.vehicleType === 'string' && entry.vehicleType !== '' ? entry.vehicleType : text('common.dash'),
      count: countText(kind, entry),
      updated: updatedText(entry.updatedAt),
    }))
    .sort((a, b) => a.name.localeCompare(b.name));
}
