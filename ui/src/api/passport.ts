import { serviceRequest } from './service';

// The account calls of the sign-in and password pages.

interface Envelope {
  status?: unknown;
  message?: unknown;
  data?: unknown;
}

const nonBlank = (value: unknown): value is string => typeof value === 'string' && value.trim() !== '';

/** Some calls answer 200 with `status: "fail"`; that is a failure with the service's words. */
function failed(body: Envelope | null, fallback: string): Error | null {
  if (body?.status !== 'fail') return null;
  return new Error(nonBlank(body.message) ? body.message : fallback);
}

// A sign-in or a code request is harmless to send twice, so it may move on to
// the next base after a server error; a registration or a reset is not.
function post(path: string, body: Record<string, unknown>, repeatable = false): Promise<Envelope | null> {
  return serviceRequest<Envelope | null>(path, { method: 'POST', body, repeatable });
}

export interface SendResult {
  sent: boolean;
  emailVerifySkipAllowed: boolean;
}

export function readSendResult(data: unknown): SendResult {
  if (data === true) return { sent: true, emailVerifySkipAllowed: false };
  if (data !== null && typeof data === 'object') {
    const { sent, email_verify_skip_allowed: skip } = data as Record<string, unknown>;
    return { sent: sent === true, emailVerifySkipAllowed: skip === true };
  }
  return { sent: false, emailVerifySkipAllowed: false };
}

export async function sendEmailVerify(email: string, scene?: 'register'): Promise<SendResult> {
  const body = await post('/passport/comm/sendEmailVerify', scene ? { email, scene } : { email }, true);
  const failure = failed(body, 'sendEmailCode: failed');
  if (failure) throw failure;
  return readSendResult(body?.data);
}

export type PassportKind = 'login' | 'register';

export interface Session {
  token: string;
  subscribeUrl: string;
}

/** The session a sign-in or registration answer carries. */
export function readSession(body: Envelope | null, kind: PassportKind): Session {
  const data = (body?.data ?? {}) as Record<string, unknown>;
  const token = nonBlank(data.auth_data) ? data.auth_data : nonBlank(data.token) ? data.token : null;
  if (token === null) throw new Error(nonBlank(body?.message) ? body.message : `${kind}: missing token`);
  return { token, subscribeUrl: typeof data.subscribe_url === 'string' ? data.subscribe_url : '' };
}

export async function passportSignIn(kind: PassportKind, fields: Record<string, unknown>): Promise<Session> {
  return readSession(await post(`/passport/auth/${kind}`, fields, kind === 'login'), kind);
}

export async function resetPassword(fields: { email: string; password: string; email_code: string }): Promise<void> {
  const failure = failed(await post('/passport/auth/forget', fields), 'forget: failed');
  if (failure) throw failure;
}

export async function changePassword(oldPassword: string, newPassword: string): Promise<void> {
  const body = await post('/user/changePassword', { old_password: oldPassword, new_password: newPassword });
  const failure = failed(body, 'changePassword failed');
  if (failure) throw failure;
}

/** The account's current subscription address, or null. */
export async function fetchSubscribeUrl(): Promise<string | null> {
  const body = await serviceRequest<Envelope | null>('/user/getSubscribe');
  const url = (body?.data as { subscribe_url?: unknown } | null | undefined)?.subscribe_url;
  return nonBlank(url) ? url : null;
}
