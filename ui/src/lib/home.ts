import type { ConnectionState } from '@/bridge/types';
import { text, type MessageKey } from '@/i18n';
import type { UserInfo } from '@/stores/user';
import { errorMessage } from './errors';
import { daysUntil, formatBytes } from './format';

export type ButtonTone = 'idle' | 'busy' | 'connected' | 'failed' | 'signed-out';

const hintKeys: Record<ConnectionState, MessageKey> = {
  NotLoggedIn: 'action.click_connect',
  Disconnected: 'action.click_connect',
  Connecting: 'action.please_wait',
  Disconnecting: 'action.please_wait',
  Connected: 'action.click_disconnect',
  ConnectFailed: 'action.click_retry',
  CoreCrashed: 'action.restart_app',
};

export const connectHint = (state: ConnectionState): string => text(hintKeys[state]);

export function buttonTone(state: ConnectionState): ButtonTone {
  switch (state) {
    case 'Connecting':
    case 'Disconnecting':
      return 'busy';
    case 'Connected':
      return 'connected';
    case 'ConnectFailed':
    case 'CoreCrashed':
      return 'failed';
    case 'NotLoggedIn':
      return 'signed-out';
    default:
      return 'idle';
  }
}

export interface AccountFacts {
  loggedIn: boolean;
  planExpired: boolean;
  trafficExhausted: boolean;
}

/**
 * What the button shows: while the connect action is checking the account
 * before starting, the page already reads as connecting, so a press is seen
 * to be working and cannot be repeated.
 */
export const shownState = (state: ConnectionState, actionBusy: boolean): ConnectionState =>
  actionBusy && (state === 'Disconnected' || state === 'ConnectFailed' || state === 'CoreCrashed') ? 'Connecting' : state;

/** A connected user can always disconnect; only connecting needs a usable plan. */
export const connectDisabled = (state: ConnectionState, account: AccountFacts): boolean =>
  !account.loggedIn ||
  state === 'Connecting' ||
  state === 'Disconnecting' ||
  (state !== 'Connected' && (account.planExpired || account.trafficExhausted));

// Engine start failures that mean the subscription holds no usable node.
const EMPTY_PROFILE_MARKERS = ["'proxies' is empty", "missing 'proxies' field", "'proxies' is not a sequence"];

/** The detail line of the "连接失败" toast. */
export function connectFailureDetail(error: unknown): string {
  const message = errorMessage(error, text('err.unknown'));
  return EMPTY_PROFILE_MARKERS.some((marker) => message.includes(marker)) ? text('home.no_usable_nodes') : message;
}

export function bannerText(state: ConnectionState, account: AccountFacts): string | null {
  if (!account.loggedIn) return null;
  if (state === 'CoreCrashed') return text('home.banner_core_crashed');
  if (account.planExpired) return text('home.banner_plan_expired');
  if (account.trafficExhausted) return text('home.banner_traffic_exhausted');
  return null;
}

export type CardTone = 'normal' | 'warning' | 'error';

export interface PlanCard {
  value: string;
  hint: string;
  tone: CardTone;
}

const WARN_DAYS = 3;

export function planCard(account: AccountFacts & { info: UserInfo | null }, now = Date.now()): PlanCard {
  if (!account.loggedIn) return { value: text('home.not_subscribed'), hint: '', tone: 'normal' };
  const info = account.info;
  if (info === null) return { value: text('common.dash'), hint: '', tone: 'normal' };
  const hint = info.tier === 'FREE' ? '' : info.tier;
  const days = daysUntil(info.expiredAt, now) ?? 0;
  const tone: CardTone =
    account.planExpired || account.trafficExhausted ? 'error' : info.expiredAt !== null && days <= WARN_DAYS ? 'warning' : 'normal';
  const value =
    info.expiredAt === null
      ? text('home.unlimited')
      : account.planExpired
        ? text('home.expired')
        : text('home.days', { n: days });
  return { value, hint, tone };
}

/** The account's used and total traffic; empty without a limit. */
export function usageHint(loggedIn: boolean, info: UserInfo | null): string {
  if (!loggedIn || info === null || info.trafficTotalBytes === 0) return '';
  return `${formatBytes(info.trafficUsedBytes)} / ${formatBytes(info.trafficTotalBytes)}`;
}
