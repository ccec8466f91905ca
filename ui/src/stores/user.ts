import { defineStore } from 'pinia';
import { computed, ref, watch } from 'vue';
import { serviceRequest } from '@/api/service';
import { authApi } from '@/bridge/commands';
import { resetAccountData } from './account';
import { useSessionStore } from './session';

export type Tier = 'FREE' | 'TRIAL' | 'BASIC' | 'PREMIUM' | 'PRO';
export type SignOutReason = 'user' | 'http_401' | 'password_changed';

export interface UserInfo {
  email: string;
  tier: Tier;
  /** unix seconds; null = no expiry */
  expiredAt: number | null;
  trafficUsedBytes: number;
  /** 0 = unlimited */
  trafficTotalBytes: number;
}

// setTimeout holds at most a signed 32-bit delay; a later expiry re-arms when it fires.
const MAX_TIMER_MS = 2 ** 31 - 1;
const paidTiers: readonly Tier[] = ['TRIAL', 'BASIC', 'PREMIUM', 'PRO'];
const num = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

export function mapUserInfo(data: Record<string, unknown>): UserInfo {
  const plan = data.plan as { name?: unknown } | null | undefined;
  const rawTier = typeof data.tier === 'string' && data.tier !== '' ? data.tier : plan?.name;
  const upper = typeof rawTier === 'string' ? rawTier.toUpperCase() : '';
  const tier: Tier = (paidTiers as readonly string[]).includes(upper)
    ? (upper as Tier)
    : num(data.plan_id) > 0
      ? 'BASIC'
      : 'FREE';
  const expired = data.expired_at;
  return {
    email: typeof data.email === 'string' ? data.email : '',
    tier,
    expiredAt: typeof expired === 'number' && expired > 0 ? expired : null,
    trafficUsedBytes: num(data.u) + num(data.d),
    trafficTotalBytes: num(data.transfer_enable),
  };
}

export const useUserStore = defineStore('user', () => {
  const loggedIn = ref(false);
  const token = ref<string | null>(null);
  const info = ref<UserInfo | null>(null);
  const session = useSessionStore();
  // The clock that plan expiry is judged by; it moves while the page is open.
  const now = ref(Date.now());
  let initialising: Promise<void> | null = null;
  // Set while this page's own sign-out is under way, so the sign-out event it
  // causes is told apart from a session ended elsewhere.
  let ownSignOut: SignOutReason | null = null;

  const planExpired = computed(() => {
    const expiry = info.value?.expiredAt;
    return expiry != null && expiry * 1000 < now.value;
  });
  let clock: ReturnType<typeof setTimeout> | undefined;
  // Wakes when the plan runs out rather than polling; re-armed for every new record.
  function armClock(expiry: number | null): void {
    clearTimeout(clock);
    now.value = Date.now();
    if (expiry === null) return;
    const left = expiry * 1000 - now.value;
    if (left >= 0) clock = setTimeout(() => armClock(expiry), Math.min(left + 1, MAX_TIMER_MS));
  }
  watch(() => info.value?.expiredAt ?? null, armClock, { flush: 'sync' });
  const trafficExhausted = computed(() => {
    const i = info.value;
    return i !== null && i.trafficTotalBytes > 0 && i.trafficUsedBytes >= i.trafficTotalBytes;
  });

  async function refreshSession(): Promise<void> {
    const signedIn = await authApi.isLoggedIn();
    loggedIn.value = signedIn;
    token.value = signedIn ? await authApi.getTokenValue() : null;
  }

  function init(): Promise<void> {
    initialising ??= refreshSession();
    return initialising;
  }

  async function login(newToken: string, subscribeUrl: string): Promise<void> {
    await authApi.saveToken(newToken, subscribeUrl);
    ownSignOut = null;
    // Whatever the previous account left behind goes before the new one starts.
    if (loggedIn.value || info.value !== null) resetAccountData();
    info.value = null;
    session.next();
    loggedIn.value = true;
    token.value = newToken;
  }

  /** Ends the session on this page: nothing of the account stays in any store. */
  function clearSession(): void {
    session.next();
    loggedIn.value = false;
    info.value = null;
    token.value = null;
    resetAccountData();
  }

  async function logout(reason: SignOutReason): Promise<void> {
    ownSignOut = reason;
    try {
      await authApi.clearToken();
    } catch (error) {
      ownSignOut = null;
      throw error;
    }
    clearSession();
  }

  /** The reason of this page's own sign-out in progress, once; null when it came from elsewhere. */
  function takeOwnSignOut(): SignOutReason | null {
    const reason = ownSignOut;
    ownSignOut = null;
    return reason;
  }

  async function loadInfo(): Promise<boolean> {
    if (!loggedIn.value) return false;
    const asked = session.id;
    try {
      const body = await serviceRequest<{ data?: unknown }>('/user/info');
      const data = body?.data;
      // An answer for a session that has since ended must not fill the new one.
      if (!data || typeof data !== 'object' || session.id !== asked) return false;
      info.value = mapUserInfo(data as Record<string, unknown>);
      return true;
    } catch {
      return false;
    }
  }

  return {
    loggedIn,
    token,
    info,
    planExpired,
    trafficExhausted,
    init,
    refreshSession,
    login,
    logout,
    clearSession,
    takeOwnSignOut,
    loadInfo,
  };
});
