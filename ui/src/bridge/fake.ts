import type { AppSettings, ConnectionSnapshot, EngineNode, NativeBridge, Unlisten, UpdateInfo, WindowStack } from './types';

// Stands in for the native side in a plain browser (development and browser
// tests). It keeps the session, connection, settings and window stack the way
// the native commands do, records every command, and lets a test emit events
// or make a command fail. Configure it before the page loads through
// window.__NORVEL_FAKE_CONFIG__; drive it through window.__NORVEL_FAKE__.

export interface FakeConfig {
  token?: string | null;
  platform?: string;
  serviceBases?: string[];
  windowStack?: Partial<WindowStack>;
  connection?: Partial<ConnectionSnapshot>;
  settings?: Partial<AppSettings>;
  /** command name → the rejection value it answers with */
  fail?: Record<string, unknown>;
  /** commands that never answer */
  hang?: string[];
  /** the engine's node list (`nodes_list`) */
  engineNodes?: EngineNode[];
  /** node name → what a delay test measures (null: no answer); names not listed measure null */
  delays?: Record<string, number | null>;
  /** what `system_check_helper` answers ("installed" or another word) */
  helper?: string;
  /** what `system_check_for_update` answers */
  update?: UpdateInfo | null;
  /** keys of the engine's running configuration (`core_runtime_config`), laid over `fakeRuntimeConfig` */
  runtimeConfig?: Record<string, unknown>;
}

export interface FakeCall {
  command: string;
  args: Record<string, unknown>;
}

export interface FakeControl {
  calls: FakeCall[];
  fail: Record<string, unknown>;
  state: {
    token: string | null;
    subscribeUrl: string | null;
    connection: ConnectionSnapshot;
    settings: AppSettings;
    windowStack: WindowStack;
    engineNodes: EngineNode[];
    delays: Record<string, number | null>;
    helper: string;
    update: UpdateInfo | null;
    logStreamLevel: string | null;
    /** what `system_copy_text` last put on the system clipboard */
    clipboard: string | null;
  };
  emit(event: string, payload?: unknown): void;
}

declare global {
  interface Window {
    __NORVEL_FAKE_CONFIG__?: FakeConfig;
    __NORVEL_FAKE__?: FakeControl;
  }
}

/**
 * What a running engine answers to `GET /configs` with a plain profile: one flat
 * object of the running general settings, ports as actually listening (0 = not
 * listening). It has no `dns` or `sniffer` section (only the boolean
 * `sniffing`) and never the controller address or secret.
 */
export const fakeRuntimeConfig: Readonly<Record<string, unknown>> = Object.freeze({
  port: 0,
  'socks-port': 0,
  'redir-port': 0,
  'tproxy-port': 0,
  'mixed-port': 7890,
  tun: {
    enable: false,
    device: '',
    stack: 'Mixed',
    'dns-hijack': null,
    'auto-route': false,
    'auto-detect-interface': false,
    'file-descriptor': 0,
  },
  'tuic-server': { enable: false, listen: '', certificate: '', 'private-key': '' },
  'ss-config': '',
  'vmess-config': '',
  authentication: null,
  'skip-auth-prefixes': ['127.0.0.1/8', '::1/128'],
  'lan-allowed-ips': ['0.0.0.0/0', '::/0'],
  'lan-disallowed-ips': null,
  'allow-lan': false,
  'bind-address': '*',
  'inbound-tfo': false,
  'inbound-mptcp': false,
  mode: 'rule',
  'unified-delay': false,
  'log-level': 'info',
  ipv6: false,
  'interface-name': '',
  'routing-mark': 0,
  'geox-url': {
    'geo-ip': 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.dat',
    mmdb: 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geoip.metadb',
    asn: 'https://github.com/xishang0128/geoip/releases/download/latest/GeoLite2-ASN.mmdb',
    'geo-site': 'https://github.com/MetaCubeX/meta-rules-dat/releases/download/latest/geosite.dat',
  },
  'geo-auto-update': false,
  'geo-update-interval': 24,
  'geodata-mode': false,
  'geodata-loader': 'memconservative',
  'geosite-matcher': 'succinct',
  'tcp-concurrent': false,
  'find-process-mode': 'strict',
  sniffing: false,
  'global-ua': 'clash.meta/v1.19.2',
  'etag-support': true,
  'keep-alive-idle': 0,
  'keep-alive-interval': 0,
  'disable-keep-alive': false,
});

const defaultSettings: AppSettings = {
  mode: 'system_proxy',
  autoStart: true,
  autoConnectOnStart: true,
  closeBehavior: 'minimize_to_tray',
  autoReconnectOnNetworkChange: true,
  autoReconnectOnWake: true,
  updateCheckFrequency: 'on_each_start',
  notifyOnConnect: true,
  notifyOnPlanExpiring: true,
  notifyOnAppUpdate: true,
  logLevel: 'info',
  onboardingCompleted: true,
  closeBehaviorChosen: false,
};

export function installFakeBridge(): NativeBridge & { serviceBases?: readonly string[] } {
  const config = window.__NORVEL_FAKE_CONFIG__ ?? {};
  const token = config.token ?? null;
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const control: FakeControl = {
    calls: [],
    fail: { ...config.fail },
    state: {
      token,
      subscribeUrl: null,
      connection: {
        state: token ? 'Disconnected' : 'NotLoggedIn',
        currentNode: null,
        currentDelayMs: null,
        ...config.connection,
      },
      settings: { ...defaultSettings, ...config.settings },
      windowStack: { loginOpen: false, onboardingOpen: false, ...config.windowStack },
      engineNodes: [...(config.engineNodes ?? [])],
      delays: { ...config.delays },
      helper: config.helper ?? 'not_installed',
      update: config.update ?? null,
      logStreamLevel: null,
      clipboard: null,
    },
    emit(event, payload = null) {
      // Native events arrive on a later turn, never inside the call that caused them.
      setTimeout(() => listeners.get(event)?.forEach((handler) => handler(payload)), 0);
    },
  };
  const s = control.state;
  const setConnection = (snapshot: ConnectionSnapshot) => {
    s.connection = snapshot;
    control.emit('connection-state-changed', { ...snapshot });
    return { ...snapshot };
  };

  // Engine commands fail the native way while nothing runs.
  const engineRunning = (): null => {
    if (s.connection.state !== 'Connected') throw { kind: 'CoreNotRunning', message: 'mihomo not running' };
    return null;
  };

  const commands: Record<string, (args: Record<string, unknown>) => unknown> = {
    boot_log: () => null,
    window_did_load: () => null,
    auth_get_token: () => s.token !== null,
    auth_token_value: () => s.token,
    auth_save_token: (a) => {
      s.token = String(a.token);
      s.subscribeUrl = typeof a.subscribeUrl === 'string' ? a.subscribeUrl : null;
      setConnection({ state: 'Disconnected', currentNode: null, currentDelayMs: null });
      return null;
    },
    auth_set_subscribe_url: (a) => {
      s.subscribeUrl = String(a.url);
      return null;
    },
    auth_clear_token: () => {
      s.token = null;
      setConnection({ state: 'NotLoggedIn', currentNode: null, currentDelayMs: null });
      control.emit('token-invalidated', { reason: 'user_logout' });
      return null;
    },
    connection_state: () => ({ ...s.connection }),
    connection_start: () => setConnection({ state: 'Connected', currentNode: 'demo', currentDelayMs: 42 }),
    connection_stop: () => setConnection({ state: 'Disconnected', currentNode: null, currentDelayMs: null }),
    core_status: () => ({ running: s.connection.state === 'Connected', version: 'fake' }),
    settings_get: () => ({ ...s.settings }),
    settings_update: (a) => {
      s.settings = { ...(a.settings as AppSettings) };
      return { ...s.settings };
    },
    settings_set_autostart: (a) => {
      s.settings.autoStart = a.enable === true;
      return null;
    },
    settings_set_mode: (a) => {
      s.settings.mode = a.mode === 'tun' ? 'tun' : 'system_proxy';
      return null;
    },
    window_stack_get: () => ({ ...s.windowStack }),
    window_show_main: (a) => {
      // The native side moves the main window's page to an accepted path.
      const path = a.path;
      if (typeof path === 'string' && path.startsWith('/') && !path.startsWith('//') && !path.includes('\0')) {
        control.emit('navigate', { path });
      }
      return null;
    },
    window_show_login: () => null,
    window_close_onboarding: () => null,
    window_apply_close_choice: () => null,
    app_quit_clean: () => null,
    system_open_url: () => null,
    system_copy_text: (a) => {
      if (typeof a.text !== 'string') throw 'invalid args `text` for command `system_copy_text`';
      s.clipboard = a.text;
      return null;
    },
    system_check_helper: () => s.helper,
    system_install_helper: () => {
      s.helper = 'installed';
      return null;
    },
    system_check_for_update: () => (s.update ? { ...s.update } : null),
    system_install_update: () => null,
    system_open_download_site: (a) => {
      if (!String(a.url).startsWith('https://')) throw { kind: 'Permission', message: 'download site must be https' };
      return null;
    },
    profile_snapshot: () => ({
      path: '/home/demo/.local/share/norvelvpn/clash/subscription.yaml',
      sizeBytes: s.connection.state === 'Connected' ? 20480 : 0,
      modifiedAtMs: s.connection.state === 'Connected' ? Date.now() : 0,
      exists: s.connection.state === 'Connected',
    }),
    profile_reload: () => engineRunning(),
    core_runtime_config: () => engineRunning() ?? structuredClone({ ...fakeRuntimeConfig, ...config.runtimeConfig }),
    providers_list: () => engineRunning() ?? { providers: {} },
    provider_refresh: () => engineRunning(),
    logs_start: (a) => {
      engineRunning();
      s.logStreamLevel = typeof a.level === 'string' ? a.level : 'info';
      return null;
    },
    logs_stop: () => {
      s.logStreamLevel = null;
      return null;
    },
    nodes_list: () => s.engineNodes.map((node) => ({ ...node })),
    nodes_test_delay: (a) => {
      if (!a.name) throw { kind: 'Internal', message: 'empty node name' };
      return s.delays[String(a.name)] ?? null;
    },
    nodes_test_all: () => {
      const names = new Set([...s.engineNodes.map((node) => node.name), ...Object.keys(s.delays)]);
      return [...names].map((name) => ({ name, delayMs: s.delays[name] ?? null }));
    },
    nodes_select: (a) => {
      if (!a.name) throw { kind: 'Internal', message: 'empty node name' };
      const name = String(a.name);
      const delayMs = s.delays[name] ?? null;
      // Selecting with the engine stopped starts the connection first.
      if (s.connection.state !== 'Connected') setConnection({ state: 'Connected', currentNode: name, currentDelayMs: delayMs });
      else s.connection = { ...s.connection, currentNode: name, currentDelayMs: delayMs };
      control.emit('node-changed', { name, delayMs });
      return null;
    },
    subscription_refresh: () => null,
  };

  window.__NORVEL_FAKE__ = control;
  return {
    platform: config.platform ?? 'macos',
    // Under the dev server the page reaches the panel through its own /api proxy.
    serviceBases: config.serviceBases ?? (import.meta.env.DEV ? [window.location.origin] : undefined),
    invoke(command, args = {}) {
      control.calls.push({ command, args });
      if (config.hang?.includes(command)) return new Promise(() => undefined);
      if (command in control.fail) return Promise.reject(control.fail[command]);
      const handler = commands[command];
      if (!handler) return Promise.reject(`Command ${command} not found`);
      try {
        return Promise.resolve(handler(args));
      } catch (error) {
        return Promise.reject(error);
      }
    },
    listen(event, handler): Promise<Unlisten> {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return Promise.resolve(() => set.delete(handler));
    },
  };
}
