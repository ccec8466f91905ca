import type { EventName, EventPayloads, NativeBridge, Unlisten } from './types';

// The only code that touches window.__NORVEL__. The program injects it before
// the page's scripts run. Only development, the unit tests and the browser
// preview build (mode "preview", used by the browser tests) may stand a fake
// in for it; the program's own build has no fake to fall back on.
let current: Promise<NativeBridge> | null = null;

export const NO_BRIDGE = 'native bridge missing';

export const hasNativeBridge = (): boolean => typeof window.__NORVEL__?.invoke === 'function';

/** False in the production build, where the condition is folded and the fake's import dropped. */
export const FAKE_BRIDGE_ALLOWED = import.meta.env.MODE !== 'production';

export function bridge(): Promise<NativeBridge> {
  if (hasNativeBridge()) current ??= Promise.resolve(window.__NORVEL__ as NativeBridge);
  else if (import.meta.env.MODE !== 'production') current ??= import('./fake').then((m) => m.installFakeBridge());
  else return Promise.reject(new Error(NO_BRIDGE));
  return current;
}

export async function invoke<T = unknown>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const b = await bridge();
  return (await b.invoke(command, args)) as T;
}

export async function listen<E extends EventName>(
  event: E,
  handler: (payload: EventPayloads[E]) => void,
): Promise<Unlisten> {
  const b = await bridge();
  return b.listen(event, (payload) => handler(payload as EventPayloads[E]));
}

/** Boot marks and other calls whose outcome nobody waits for. */
export function fireAndForget(command: string, args: Record<string, unknown> = {}): void {
  invoke(command, args).catch(() => undefined);
}

export const bootLog = (label: string): void => fireAndForget('boot_log', { label });

export async function platformId(): Promise<string> {
  const b = await bridge();
  return typeof b.platform === 'string' ? b.platform : 'unknown';
}

/** Listens to several events; the returned stop ignores each stop's failure. */
export function listenAll(subscriptions: Array<Promise<Unlisten>>): () => void {
  let stopped = false;
  const stops: Unlisten[] = [];
  for (const pending of subscriptions) {
    pending
      .then((stop) => {
        if (stopped) safeStop(stop);
        else stops.push(stop);
      })
      .catch(() => undefined);
  }
  return () => {
    stopped = true;
    stops.splice(0).forEach(safeStop);
  };
}

function safeStop(stop: Unlisten): void {
  try {
    stop();
  } catch {
    // already gone
  }
}
