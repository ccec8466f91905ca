import { isFailEnvelope, ServiceError } from '@/api/service';
import { text } from '@/i18n';

// Failures that mean the service was never reached.
const NETWORK_MARKERS = [
  'Failed to fetch',
  '<no response>',
  'NetworkError when attempting',
  'ERR_NAME_NOT_RESOLVED',
  'ERR_INTERNET_DISCONNECTED',
  'ERR_CONNECTION_REFUSED',
  'ERR_CONNECTION_TIMED_OUT',
  'ERR_CONNECTION_RESET',
  'ECONNREFUSED',
  'CORS',
  'fetch failed',
];

// Texts written for developers, never shown on a sign-in form.
const TECHNICAL_MARKERS = [
  'Failed to execute',
  'ISO-8859-1',
  'TypeError:',
  'is not a function',
  'Cannot read properties of',
  'NetworkError when attempting',
  "on 'Headers'",
  'Maximum call stack',
  '[POST]',
  '[GET]',
  '[PUT]',
  '[DELETE]',
];

const containsAny = (value: string, markers: readonly string[]) => markers.some((m) => value.includes(m));
const isShowable = (value: unknown): value is string =>
  typeof value === 'string' && value.trim() !== '' && !containsAny(value, TECHNICAL_MARKERS);

function ownMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  // Native command errors arrive as {kind, message} objects.
  if (error !== null && typeof error === 'object') {
    const { message } = error as { message?: unknown };
    if (typeof message === 'string') return message;
  }
  return '';
}

/** Words for a failed sign-in, registration, reset or code request. */
export function mapAuthError(error: unknown, fallback: string): string {
  if (error === null || error === undefined) return fallback;
  const message = ownMessage(error);
  if (containsAny(message, NETWORK_MARKERS)) return text('auth.network_failed');
  // A server error is the service failing to answer, not the user's mistake,
  // unless the service itself explains it.
  if (error instanceof ServiceError && error.status !== null && error.status >= 500 && !isFailEnvelope(error.data)) {
    return text('auth.network_failed');
  }
  // The service's own words from the error body come before anything else.
  const serviceMessage = (error as { data?: { message?: unknown } | null }).data?.message;
  if (typeof serviceMessage === 'string' && serviceMessage.trim() !== '') return serviceMessage;
  return isShowable(message) ? message : fallback;
}
