import { bridge, hasNativeBridge } from '@/bridge';
import type { NativeFetchError } from '@/bridge/types';
import { deviceId, platformLabel, platformWord } from './device';

export const APP_VERSION = 'NorvelVPN-Desktop/1.0.0';
export const DEFAULT_TIMEOUT_MS = 5000;
export const NO_RESPONSE = 'all xboard endpoints failed (no response)';

export type Query = Record<string, string | number | boolean | null | undefined>;

export interface ServiceRequestOptions {
  method?: 'GET' | 'POST';
  body?: Record<string, unknown>;
  query?: Query;
  timeout?: number;
  /** harmless to send twice (a sign-in, an e-mail code): also moves on after a 5xx */
  repeatable?: boolean;
}

/** `stale`: the answer came after the session that asked had ended, and was dropped. */
export type ServiceFailure = 'http' | 'timeout' | 'transport' | 'stale';

/** A failed service request; keeps the HTTP status and the parsed error body. */
export class ServiceError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
    readonly data: unknown,
    readonly failure: ServiceFailure,
  ) {
    super(message);
    this.name = 'ServiceError';
  }
}

interface ServiceHooks {
  token: () => string | null;
  /** the number of the current session; it changes at every sign-in and sign-out */
  session?: () => number;
  onSessionInvalidated: () => void;
}

let hooks: ServiceHooks = { token: () => null, onSessionInvalidated: () => undefined };
// The session already ended by an answer, so a burst of them ends it once.
let endedSession: number | null = null;

export const isStale = (error: unknown): boolean => error instanceof ServiceError && error.failure === 'stale';

/** Called once at start: where the token comes from and what a 401 of the current session does. */
export function configureService(next: ServiceHooks): void {
  hooks = next;
  endedSession = null;
}

const currentSession = () => hooks.session?.() ?? 0;

const normalise = (value: unknown) => (typeof value === 'string' ? value.trim().replace(/\/+$/, '') : '');

export async function serviceBases(): Promise<string[]> {
  const fromShell = (await bridge()).serviceBases;
  const candidates = Array.isArray(fromShell) && fromShell.length > 0
    ? fromShell
    : [
        import.meta.env.VITE_XBOARD_BASE_URL || 'https://api.norvel.example',
        import.meta.env.VITE_XBOARD_BACKUP_URL || 'https://api-backup.norvel.example',
        import.meta.env.VITE_XBOARD_BACKUP_URL_2 || 'https://api-backup2.norvel.example',
      ];
  const bases: string[] = [];
  for (const candidate of candidates) {
    const base = normalise(candidate);
    if (base !== '' && !bases.includes(base)) bases.push(base);
  }
  return bases;
}

function authorization(token: string): string {
  return /^bearer /i.test(token) ? token : `Bearer ${token}`;
}

async function requestHeaders(token: string | null, withBody: boolean, native: boolean) {
  const b = await bridge();
  const word = platformWord(b.platform, navigator.userAgent);
  const label = platformLabel(word);
  const headers: Record<string, string> = {
    Accept: 'application/json',
    'X-Device-Id': deviceId(),
    'X-Device-Name': `${label} Desktop`,
    'X-Device-Platform': word,
    'X-Device-OS-Version': label,
    'X-App-Version': APP_VERSION,
  };
  // A browser keeps its own User-Agent; only the native fetch can send ours.
  if (native) headers['User-Agent'] = `${APP_VERSION} (${label})`;
  if (withBody) headers['Content-Type'] = 'application/json';
  if (token) headers.Authorization = authorization(token);
  return headers;
}

function buildUrl(base: string, path: string, query: Query | undefined): string {
  const url = `${base}/api/v1${path}`;
  const params = new URLSearchParams();
  for (const [key, value] of Object.entries(query ?? {})) {
    if (value !== undefined && value !== null) params.append(key, String(value));
  }
  const search = params.toString();
  return search ? `${url}?${search}` : url;
}

type Outcome =
  | { kind: 'response'; status: number; text: string }
  | { kind: 'timeout' }
  | { kind: 'transport'; reached: boolean; message: string };

const NEVER_REACHED = new Set(['resolve', 'connect', 'tls']);
/**
 * The native fetch keeps the request's own limit and tells a connection never
 * made ("connect") from a transfer that ran out of time ("timeout"). The
 * page's timer is only a backstop for a native side that never answers, so it
 * must not fire first and hide which of the two happened.
 */
export const NATIVE_BACKSTOP_MS = 1000;

async function attempt(
  url: string,
  method: string,
  headers: Record<string, string>,
  body: string | undefined,
  timeoutMs: number,
): Promise<Outcome> {
  const b = await bridge();
  const native = hasNativeBridge() && typeof b.fetch === 'function';
  let timer: ReturnType<typeof setTimeout> | undefined;
  const timedOut = new Promise<Outcome>((resolve) => {
    timer = setTimeout(() => resolve({ kind: 'timeout' }), native ? timeoutMs + NATIVE_BACKSTOP_MS : timeoutMs);
  });
  const controller = new AbortController();
  const request: Promise<Outcome> = native
    ? b.fetch!({ url, method, headers, body, timeoutMs }).then(
        (res): Outcome => ({ kind: 'response', status: res.status, text: res.body ?? '' }),
        (error: Partial<NativeFetchError>): Outcome =>
          error?.kind === 'timeout'
            ? { kind: 'timeout' }
            : {
                kind: 'transport',
                reached: !NEVER_REACHED.has(String(error?.kind)),
                message: String(error?.message ?? error),
              },
      )
    : fetch(url, { method, headers, body, signal: controller.signal }).then(
        async (res): Promise<Outcome> => ({ kind: 'response', status: res.status, text: await res.text() }),
        // A browser does not say how far a failed request got.
        (error: unknown): Outcome => ({ kind: 'transport', reached: true, message: String((error as Error)?.message ?? error) }),
      );
  try {
    const outcome = await Promise.race([request, timedOut]);
    if (outcome.kind === 'timeout') controller.abort();
    return outcome;
  } finally {
    clearTimeout(timer);
  }
}

function parseBody(text: string): unknown {
  if (text.trim() === '') return null;
  try {
    return JSON.parse(text) as unknown;
  } catch {
    return text;
  }
}

function httpError(method: string, path: string, status: number, data: unknown): ServiceError {
  const message = (data as { message?: unknown } | null)?.message;
  const text = typeof message === 'string' && message.trim() !== '' ? message : `[${method}] ${path}: HTTP ${status}`;
  return new ServiceError(text, status, data, 'http');
}

/**
 * The page's only way to the service. Walks the bases in order, one attempt
 * each. A GET moves on after a 5xx, a time-out or a transport failure; a
 * request marked `repeatable` (harmless to send twice, such as a sign-in) after
 * a 5xx or when it never reached a server; any other method only when it never
 * reached a server, so an order, a registration or a password change is never
 * sent twice.
 *
 * An answer to a request that carried a token is dropped (a `stale` error)
 * when the session that sent it has ended meanwhile.
 */
export async function serviceRequest<T = unknown>(path: string, options: ServiceRequestOptions = {}): Promise<T> {
  const method = options.method ?? 'GET';
  const retriable = method === 'GET';
  const afterServerError = retriable || options.repeatable === true;
  const timeoutMs = options.timeout ?? DEFAULT_TIMEOUT_MS;
  const body = options.body === undefined ? undefined : JSON.stringify(options.body);
  const token = hooks.token();
  const session = currentSession();
  const headers = await requestHeaders(token, body !== undefined, hasNativeBridge());
  const stale = () => token !== null && currentSession() !== session;

  let last: ServiceError | null = null;
  for (const base of await serviceBases()) {
    const outcome = await attempt(buildUrl(base, path, options.query), method, headers, body, timeoutMs);
    if (stale()) throw new ServiceError(`[${method}] ${path}: session ended`, null, null, 'stale');
    let error: ServiceError;
    let nextBase: boolean;
    if (outcome.kind === 'response') {
      const data = parseBody(outcome.text);
      if (outcome.status >= 200 && outcome.status < 300) return data as T;
      error = httpError(method, path, outcome.status, data);
      if (outcome.status === 401 || (outcome.status === 403 && isFailEnvelope(data) && path.startsWith('/user/'))) {
        // Only the session that sent this request may be ended by its answer,
        // and only once however many answers say so.
        if (token !== null && hooks.token() === token && endedSession !== session) {
          endedSession = session;
          hooks.onSessionInvalidated();
        }
        throw error;
      }
      nextBase = outcome.status >= 500 && afterServerError;
    } else if (outcome.kind === 'timeout') {
      error = new ServiceError(`[${method}] ${path}: <no response> timed out after ${timeoutMs} ms`, null, null, 'timeout');
      nextBase = retriable;
    } else {
      error = new ServiceError(`[${method}] ${path}: <no response> ${outcome.message}`, null, null, 'transport');
      nextBase = retriable || !outcome.reached;
    }
    if (!nextBase) throw error;
    last = error;
  }
  throw last ?? new ServiceError(NO_RESPONSE, null, null, 'transport');
}

/** The service's own failure body: `{ status: "fail", message }`. */
export function isFailEnvelope(data: unknown): data is { status: 'fail'; message?: unknown } {
  return typeof data === 'object' && data !== null && (data as { status?: unknown }).status === 'fail';
}
