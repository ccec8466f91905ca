const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

/** Display text for any rejection: command errors arrive as `{kind, message}` objects. */
export function errorMessage(value: unknown, fallback = 'unknown'): string {
  if (value instanceof Error) return nonBlank(value.message) ? value.message : fallback;
  if (nonBlank(value)) return value;
  if (value !== null && typeof value === 'object') {
    const { message, kind } = value as { message?: unknown; kind?: unknown };
    if (nonBlank(message)) return message;
    if (nonBlank(kind)) return kind;
  }
  return fallback;
}
