import type { Router } from 'vue-router';
import { windowApi } from '@/bridge/commands';
import type { useUserStore } from '@/stores/user';

/**
 * Brings up the sign-in window. When the native side cannot, this page shows
 * the sign-in form itself, so no account page stays on screen signed out.
 */
export async function showSignIn(router: Router): Promise<void> {
  try {
    await windowApi.showLogin();
  } catch {
    await router.push('/auth/login').catch(() => undefined);
  }
}

/**
 * The service refused the session's token: sign out here even when the
 * keychain cannot be cleared (the token is dead either way), then sign in.
 */
export async function endRefusedSession(user: ReturnType<typeof useUserStore>, router: Router): Promise<void> {
  await user.logout('http_401').catch(() => user.clearSession());
  await showSignIn(router);
}
