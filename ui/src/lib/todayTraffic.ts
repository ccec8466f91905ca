// Today's traffic counters as stored under "norvel.traffic.today".

export interface DayCounters {
  /** local date, YYYY-MM-DD */
  date: string;
  up: number;
  down: number;
}

const two = (n: number) => String(n).padStart(2, '0');

export const localDate = (at: Date = new Date()): string =>
  `${at.getFullYear()}-${two(at.getMonth() + 1)}-${two(at.getDate())}`;

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0);

/** The stored counters when they are today's; otherwise a fresh day. */
export function parseCounters(stored: string | null, today: string): DayCounters {
  const fresh = { date: today, up: 0, down: 0 };
  if (stored === null) return fresh;
  try {
    const value = JSON.parse(stored) as Partial<Record<keyof DayCounters, unknown>> | null;
    if (value === null || typeof value !== 'object' || value.date !== today) return fresh;
    return { date: today, up: count(value.up), down: count(value.down) };
  } catch {
    return fresh;
  }
}

/** Adds one traffic event; a new local date starts the counters again from zero. */
export function addTraffic(counters: DayCounters, up: unknown, down: unknown, today: string): DayCounters {
  const base = counters.date === today ? counters : { date: today, up: 0, down: 0 };
  return { date: today, up: base.up + count(up), down: base.down + count(down) };
}
