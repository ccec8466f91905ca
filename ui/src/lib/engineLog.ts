export const LOG_LINE_CAP = 500;

export interface LogLine {
  /** unique within the page, so a row keeps its element when older rows are dropped */
  id: number;
  ts: number;
  kind: string;
  payload: string;
}

/** Appends in place, dropping the oldest lines beyond the cap. */
export function appendLine(lines: LogLine[], line: LogLine, cap = LOG_LINE_CAP): void {
  lines.push(line);
  if (lines.length > cap) lines.splice(0, lines.length - cap);
}

const two = (n: number) => String(n).padStart(2, '0');

export function logTime(ts: number): string {
  const d = new Date(ts);
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

let lastId = 0;

/** A log event payload as a line, or null when it is not one. */
export function asLogLine(payload: unknown): LogLine | null {
  if (payload === null || typeof payload !== 'object') return null;
  const { ts, kind, payload: body } = payload as Record<string, unknown>;
  return {
    id: ++lastId,
    ts: typeof ts === 'number' ? ts : Date.now(),
    kind: typeof kind === 'string' ? kind : '',
    payload: typeof body === 'string' ? body : String(body ?? ''),
  };
}

export const clipboardText = (lines: readonly Omit<LogLine, 'id'>[]): string =>
  lines.map((l) => `[${logTime(l.ts)}] [${l.kind}] ${l.payload}`).join('\n');
