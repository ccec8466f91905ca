// Small readers for the service's loosely typed answers.

export type Json = Record<string, unknown>;

export const isObject = (value: unknown): value is Json =>
  value !== null && typeof value === 'object' && !Array.isArray(value);

/** A trimmed string, or "" for anything else. */
export const trimmed = (value: unknown): string => (typeof value === 'string' ? value.trim() : '');

/** The first argument that is a non-empty trimmed string, else "". */
export function firstText(...values: unknown[]): string {
  for (const value of values) {
    const text = trimmed(value);
    if (text !== '') return text;
  }
  return '';
}

/** A finite number, else the fallback. */
export const finite = (value: unknown, fallback = 0): number =>
  typeof value === 'number' && Number.isFinite(value) ? value : fallback;

/** The `data` of an answer, or undefined when the answer has none. */
export const dataOf = (reply: unknown): unknown => (isObject(reply) ? reply.data : undefined);

/**
 * The answer's own `message` when it is a non-blank string. A success
 * envelope's message is always "操作成功", which explains no failure, so it
 * does not count.
 */
export function messageOf(reply: unknown): string | null {
  if (!isObject(reply) || reply.status === 'success') return null;
  const message = reply.message;
  return typeof message === 'string' && message.trim() !== '' ? message : null;
}

/**
 * A 2xx answer may still carry the service's fail envelope: that is a failure
 * with the service's message, else the given text.
 */
export function rejectFailEnvelope(reply: unknown, fallback: string): void {
  if (isObject(reply) && reply.status === 'fail') throw new Error(messageOf(reply) ?? fallback);
}

/** A list from `data`: the array itself, or the first array among the named keys of `data`. */
export function listOf(data: unknown, keys: readonly string[]): unknown[] {
  if (Array.isArray(data)) return data;
  if (!isObject(data)) return [];
  for (const key of keys) {
    const value = data[key];
    if (Array.isArray(value)) return value;
  }
  return [];
}

export const objects = (rows: unknown[]): Json[] => rows.filter(isObject);
