import { vi } from 'vitest';

// A scripted native side for store tests: commands answer from `handlers`,
// events are delivered by `emit`.
export type Handler = (args: Record<string, unknown>) => unknown;

export function installNative(handlers: Record<string, Handler> = {}) {
  const listeners = new Map<string, Set<(payload: unknown) => void>>();
  const native = {
    handlers,
    invoke: vi.fn(async (command: string, args: Record<string, unknown> = {}) => {
      const handler = native.handlers[command];
      if (!handler) throw `Command ${command} not found`;
      return handler(args);
    }),
    listen: vi.fn(async (event: string, handler: (payload: unknown) => void) => {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    }),
    emit(event: string, payload: unknown = null) {
      listeners.get(event)?.forEach((handler) => handler(payload));
    },
    commands: () => native.invoke.mock.calls.map(([command]) => command),
  };
  window.__NORVEL__ = { invoke: native.invoke, listen: native.listen, platform: 'macos' };
  return native;
}

/** A promise with its resolve and reject exposed. */
export function deferred<T>() {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
