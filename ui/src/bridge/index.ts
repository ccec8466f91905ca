import type { EventName, EventPayloads, NativeBridge, Unlisten } from './types';

// The only code that touches window.__NORVEL__. Without it (a plain browser,
// during development and browser tests) a fake bridge is loaded on first use.
let current: Promise<NativeBridge> | null = null;

export const hasNativeBridge = (): boolean => typeof window.__NORVEL__?.invoke === 'function';

export function bridge(): Promise<NativeBridge> {
  current ??= hasNativeBridge()
    ? Promise.resolve(window.__NORVEL__ as NativeBridge)
    : import('./fake').then((m) => m.installFakeBridge());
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
