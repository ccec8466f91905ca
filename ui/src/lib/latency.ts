import { text } from '@/i18n';

export type LatencyTone = 'unknown' | 'good' | 'medium' | 'bad';

export const latencyColour: Readonly<Record<LatencyTone, string>> = {
  unknown: '#8a9bc4',
  good: '#00d68f',
  medium: '#ffb800',
  bad: '#ff5252',
};

/** How many of the three signal bars are lit. */
export const litBars: Readonly<Record<LatencyTone, number>> = { good: 3, medium: 2, bad: 1, unknown: 0 };

const known = (ms: number | null | undefined): ms is number => typeof ms === 'number' && Number.isFinite(ms) && ms >= 0;

export function latencyTone(ms: number | null | undefined): LatencyTone {
  if (!known(ms)) return 'unknown';
  if (ms < 100) return 'good';
  return ms < 200 ? 'medium' : 'bad';
}

export const delayText = (ms: number | null | undefined): string =>
  known(ms) ? `${Math.round(ms)}${text('common.ms')}` : text('common.dash');
