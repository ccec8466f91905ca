import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { platformId } from '@/bridge';
import { windowApi } from '@/bridge/commands';
import type { WindowStack } from '@/bridge/types';

export type PageRole = 'main' | 'login' | 'onboarding';

/** Which window this page serves: from its start fragment, else its current path. */
export function pageRole(startFragment: string, path: string): PageRole {
  if (startFragment.startsWith('#/onboarding') || path.startsWith('/onboarding')) return 'onboarding';
  if (startFragment.startsWith('#/auth/') || path.startsWith('/auth/')) return 'login';
  return 'main';
}

/** Dimmed while another window of the program is in front of this one. */
export function maskShown(role: PageRole, stack: WindowStack): boolean {
  if (role === 'main') return stack.loginOpen || stack.onboardingOpen;
  if (role === 'login') return stack.onboardingOpen;
  return false;
}

/** Facts about this page's window: its start fragment, platform and the window stack. */
export const useWindowStore = defineStore('window', () => {
  const startFragment = ref(window.location.hash);
  const platform = ref<string | null>(null);
  const stack = ref<WindowStack>({ loginOpen: false, onboardingOpen: false });
  // The main window starts without a fragment; only its page answers the
  // native side's close and quit prompts.
  const isMainWindowPage = computed(
    () => !startFragment.value.startsWith('#/onboarding') && !startFragment.value.startsWith('#/auth/'),
  );

  function applyStack(next: Partial<WindowStack> | null | undefined): void {
    stack.value = { loginOpen: next?.loginOpen === true, onboardingOpen: next?.onboardingOpen === true };
  }

  async function readStack(): Promise<void> {
    try {
      applyStack(await windowApi.stackGet());
    } catch {
      // keeps the last known stack
    }
  }

  async function readPlatform(): Promise<string> {
    platform.value ??= await platformId();
    return platform.value;
  }

  return { startFragment, platform, stack, isMainWindowPage, applyStack, readStack, readPlatform };
});
