import { invoke } from './index';
import type {
  AppSettings,
  CloseBehavior,
  ConnectionSnapshot,
  EngineNode,
  ProxyMode,
  UpdateInfo,
  WindowStack,
} from './types';

export const connectionApi = {
  start: () => invoke<ConnectionSnapshot>('connection_start'),
  stop: () => invoke<ConnectionSnapshot>('connection_stop'),
  state: () => invoke<ConnectionSnapshot>('connection_state'),
  status: () => invoke<{ running: boolean; version: string | null } | null>('core_status'),
};

export const authApi = {
  saveToken: (token: string, subscribeUrl: string) => invoke<void>('auth_save_token', { token, subscribeUrl }),
  setSubscribeUrl: (url: string) => invoke<void>('auth_set_subscribe_url', { url }),
  clearToken: () => invoke<void>('auth_clear_token'),
  isLoggedIn: async () => (await invoke<unknown>('auth_get_token')) === true,
  getTokenValue: async () => {
    const value = await invoke<unknown>('auth_token_value');
    return typeof value === 'string' && value !== '' ? value : null;
  },
};

export const nodesApi = {
  list: () => invoke<EngineNode[]>('nodes_list'),
  select: (name: string) => invoke<void>('nodes_select', { name }),
  testDelay: (name: string) => invoke<number>('nodes_test_delay', { name }),
  testAll: () => invoke<Array<{ name: string; delayMs: number | null }>>('nodes_test_all'),
};

export const settingsApi = {
  get: () => invoke<AppSettings>('settings_get'),
  update: (settings: AppSettings) => invoke<AppSettings>('settings_update', { settings }),
  setAutostart: (enable: boolean) => invoke<void>('settings_set_autostart', { enable }),
  setMode: (mode: ProxyMode) => invoke<void>('settings_set_mode', { mode }),
};

export const subscriptionApi = {
  refresh: () => invoke<void>('subscription_refresh'),
};

export const logsApi = {
  start: (level = 'info') => invoke<void>('logs_start', { level }),
  stop: () => invoke<void>('logs_stop'),
};

export type ProviderKind = 'proxies' | 'rules';

export const advancedApi = {
  profileSnapshot: () => invoke<unknown>('profile_snapshot'),
  profileReload: () => invoke<void>('profile_reload'),
  runtimeConfig: () => invoke<unknown>('core_runtime_config'),
  providersList: (kind: ProviderKind) => invoke<unknown>('providers_list', { kind }),
  providerRefresh: (kind: ProviderKind, name: string) => invoke<void>('provider_refresh', { kind, name }),
};

export const windowApi = {
  showMain: (path?: string) => invoke<void>('window_show_main', path === undefined ? {} : { path }),
  showLogin: () => invoke<void>('window_show_login'),
  closeOnboarding: () => invoke<void>('window_close_onboarding'),
  stackGet: () => invoke<WindowStack>('window_stack_get'),
  appQuitClean: () => invoke<void>('app_quit_clean'),
  applyCloseChoice: (behavior: CloseBehavior, remember: boolean) =>
    invoke<void>('window_apply_close_choice', { behavior, remember }),
};

export const OPEN_URL_REFUSED = 'system.openUrl: only http(s) URLs are allowed';

/** Only an absolute http(s) address with a host may leave for the system browser. */
export function isOpenableUrl(url: unknown): boolean {
  if (typeof url !== 'string') return false;
  try {
    const parsed = new URL(url);
    return (parsed.protocol === 'http:' || parsed.protocol === 'https:') && parsed.hostname !== '';
  } catch {
    return false;
  }
}

export const OPEN_MAIL_REFUSED = 'system.openMail: not a mail address';

/** A mailto: address of one plain recipient, optionally with a query (subject, body). */
export function isMailAddress(url: unknown): url is string {
  return typeof url === 'string' && /^mailto:[^\s@/?#:<>"]+@[^\s@/?#:<>"]+(\?[^\s<>"]*)?$/i.test(url);
}

export const systemApi = {
  openUrl: (url: string) =>
    isOpenableUrl(url) ? invoke<void>('system_open_url', { url }) : Promise.reject(new Error(OPEN_URL_REFUSED)),
  /** Hands a mail address to the system's mail program, the way addresses go to the browser. */
  openMail: (url: string) =>
    isMailAddress(url) ? invoke<void>('system_open_url', { url }) : Promise.reject(new Error(OPEN_MAIL_REFUSED)),
  copyText: (text: string) => invoke<null>('system_copy_text', { text }),
  checkHelper: () => invoke<string>('system_check_helper'),
  installHelper: () => invoke<void>('system_install_helper'),
  checkForUpdate: () => invoke<UpdateInfo | null>('system_check_for_update'),
  installUpdate: (info: UpdateInfo) => invoke<void>('system_install_update', { info }),
  openDownloadSite: (url: string) => invoke<void>('system_open_download_site', { url }),
};
