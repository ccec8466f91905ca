import { serviceRequest } from './service';
import { dataOf, finite, firstText, isObject, listOf, objects, rejectFailEnvelope, type Json } from './reply';

/** Commission needed before a withdrawal can be asked for. */
export const WITHDRAW_THRESHOLD_CENTS = 5000;
export const canWithdraw = (availableCents: number): boolean => availableCents >= WITHDRAW_THRESHOLD_CENTS;

export interface InviteSummary {
  inviteCode: string;
  inviteCount: number;
  confirmedCommissionCents: number;
  pendingCommissionCents: number;
  commissionRatePercent: number;
  availableCommissionCents: number;
}

export interface InviteRecord {
  email: string;
  /** unix seconds */
  createdAt: number;
  commissionCents: number;
}

/** The code of the first listed invite code, else "". */
export function inviteCodeOf(data: unknown): string {
  const codes = isObject(data) ? data.codes : undefined;
  const first: unknown = Array.isArray(codes) ? codes[0] : undefined;
  return isObject(first) && typeof first.code === 'string' ? first.code : '';
}

/** The summary from an invite answer's `data`: its code and the five figures of `stat`. */
export function mapInviteSummary(data: unknown): InviteSummary {
  const stat = isObject(data) && Array.isArray(data.stat) ? data.stat : [];
  const figure = (index: number) => finite(stat[index]);
  return {
    inviteCode: inviteCodeOf(data),
    inviteCount: figure(0),
    confirmedCommissionCents: figure(1),
    pendingCommissionCents: figure(2),
    commissionRatePercent: figure(3),
    availableCommissionCents: figure(4),
  };
}

export function mapInviteRecord(raw: Json): InviteRecord {
  // A stock panel names the commission `get_amount` (cents) and has no `commission` or `amount`.
  const commission = [raw.commission, raw.amount, raw.get_amount].find((v) => typeof v === 'number' && Number.isFinite(v));
  return {
    email: firstText(raw.email, raw.user, raw.invitee),
    createdAt: finite(raw.created_at),
    commissionCents: finite(commission),
  };
}

async function fetchInviteData(): Promise<unknown> {
  return dataOf(await serviceRequest('/user/invite/fetch')) ?? {};
}

/** The summary; an account without an invite code gets one made first. */
export async function loadInviteSummary(): Promise<InviteSummary> {
  const data = await fetchInviteData();
  if (inviteCodeOf(data) !== '') return mapInviteSummary(data);
  rejectFailEnvelope(await serviceRequest('/user/invite/save'), 'invite/save failed');
  return mapInviteSummary(await fetchInviteData());
}

/** Commission records, newest first. */
export async function fetchInviteRecords(): Promise<InviteRecord[]> {
  const data = dataOf(await serviceRequest('/user/invite/details'));
  return objects(listOf(data, ['data', 'records']))
    .map(mapInviteRecord)
    .sort((a, b) => b.createdAt - a.createdAt);
}
