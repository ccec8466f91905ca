import { createPinia, setActivePinia } from 'pinia';
import { beforeEach, describe, expect, it } from 'vitest';
import type { ConnectionSnapshot } from '@/bridge/types';
import { useConnectionStore } from '@/stores/connection';
import { deferred, installNative } from './native';

const native = installNative();

beforeEach(() => {
  setActivePinia(createPinia());
  native.invoke.mockClear();
});

describe('connection store', () => {
  it('applies the first read when no event came in meanwhile', async () => {
    native.handlers.connection_state = () => ({ state: 'Connected', currentNode: 'jp', currentDelayMs: 80 });
    const connection = useConnectionStore();
    await connection.init();
    expect(connection.$state).toMatchObject({ state: 'Connected', currentNode: 'jp', currentDelayMs: 80 });
  });

  it('a first read overtaken by an event does not undo the newer state', async () => {
    const read = deferred<ConnectionSnapshot>();
    native.handlers.connection_state = () => read.promise;
    const connection = useConnectionStore();
    const init = connection.init();
    await new Promise((resolve) => setTimeout(resolve, 0));
    native.emit('connection-state-changed', { state: 'Connected', currentNode: 'hk', currentDelayMs: 30 });
    read.resolve({ state: 'Connecting', currentNode: null, currentDelayMs: null });
    await init;
    expect(connection.state).toBe('Connected');
    expect(connection.currentNode).toBe('hk');
  });

  it('a sign-out event resets state, node, delay and traffic', async () => {
    native.handlers.connection_state = () => ({ state: 'Connected', currentNode: 'jp', currentDelayMs: 80 });
    const connection = useConnectionStore();
    await connection.init();
    native.emit('traffic-update', { up: 10, down: 20 });
    expect(connection.lastTraffic).toEqual({ up: 10, down: 20 });
    native.emit('token-invalidated', { reason: 'user_logout' });
    expect(connection.$state).toMatchObject({
      state: 'NotLoggedIn',
      currentNode: null,
      currentDelayMs: null,
      lastTraffic: { up: 0, down: 0 },
    });
  });

  it('ignores a snapshot whose state it does not know', async () => {
    native.handlers.connection_state = () => ({ state: 'Disconnected', currentNode: null, currentDelayMs: null });
    const connection = useConnectionStore();
    await connection.init();
    native.emit('connection-state-changed', { state: 'Exploded' });
    native.emit('connection-state-changed', null);
    expect(connection.state).toBe('Disconnected');
  });
});
