// What the page exchanges with the native side. Command names and shapes are
// the native command table's; event payloads are what the native side emits.

export type Unlisten = () => void;

export interface NativeFetchRequest {
  url: string;
  method: string;
  headers: Record<string, string>;
  body?: string;
  timeoutMs: number;
}

export interface NativeFetchResponse {
  status: number;
  headers?: Record<string, string>;
  body: string;
}

/**
 * A rejected native fetch carries `kind`: "resolve", "connect" and "tls" mean
 * the request never reached a server; "timeout" is the transfer's own limit;
 * anything else (e.g. "transport", "refused") may have reached one.
 */
export interface NativeFetchError {
  kind: string;
  message: string;
}

export interface NativeBridge {
  invoke(command: string, args?: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (payload: unknown) => void): Promise<Unlisten>;
  platform?: string;
  fetch?(request: NativeFetchRequest): Promise<NativeFetchResponse>;
  /** The service bases the native fetch accepts, in order (optional). */
  serviceBases?: readonly string[];
}

export const connectionStates = [
  'NotLoggedIn',
  'Disconnected',
  'Connecting',
  'Connected',
  'Disconnecting',
  'ConnectFailed',
  'CoreCrashed',
] as const;
export type ConnectionState = (typeof connectionStates)[number];

export interface ConnectionSnapshot {
  state: ConnectionState;
  currentNode: string | null;
  currentDelayMs: number | null;
  // Connected without a system proxy (the desktop has no setting the program
  // can write): the address to set by hand, "127.0.0.1:7890".
  manualProxy?: string | null;
}

export interface Traffic {
  up: number;
  down: number;
}

export interface WindowStack {
  loginOpen: boolean;
  onboardingOpen: boolean;
}

export interface DownloadProgress {
  sourceName: string;
  downloaded: number;
  total: number;
}

export type ProxyMode = 'system_proxy' | 'tun';
export type CloseBehavior = 'minimize_to_tray' | 'quit_app';

export interface AppSettings {
  mode: ProxyMode;
  autoStart: boolean;
  autoConnectOnStart: boolean;
  closeBehavior: CloseBehavior;
  autoReconnectOnNetworkChange: boolean;
  autoReconnectOnWake: boolean;
  updateCheckFrequency: string;
  notifyOnConnect: boolean;
  notifyOnPlanExpiring: boolean;
  notifyOnAppUpdate: boolean;
  logLevel: string;
  onboardingCompleted: boolean;
  closeBehaviorChosen: boolean;
}

export interface EngineNode {
  name: string;
  kind: string;
  delayMs: number | null;
  flag: string | null;
  region: string | null;
}

export interface UpdateInfo {
  forceUpdate: boolean;
  latestVersionName: string;
  latestVersionCode: number;
  fileSize?: number;
  changelog?: string[];
  downloadSiteUrl?: string;
  [key: string]: unknown;
}

/** Payloads of the events the page listens to. */
export interface EventPayloads {
  'connection-state-changed': ConnectionSnapshot;
  'traffic-update': Traffic;
  'node-changed': { name: string; delayMs: number | null };
  'token-invalidated': { reason: string };
  navigate: { path: unknown };
  'close-prompt': unknown;
  'quit-prompt': unknown;
  'window-stack-changed': WindowStack;
  'update-download-progress': DownloadProgress;
  'mihomo-log': { ts: number; kind: string; payload: string };
}
export type EventName = keyof EventPayloads;

declare global {
  interface Window {
    __NORVEL__?: NativeBridge;
  }
}
