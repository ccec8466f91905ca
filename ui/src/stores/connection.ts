import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { listen } from '@/bridge';
import { connectionApi } from '@/bridge/commands';
import { connectionStates, type ConnectionSnapshot, type ConnectionState, type Traffic } from '@/bridge/types';

const isState = (value: unknown): value is ConnectionState =>
  typeof value === 'string' && (connectionStates as readonly string[]).includes(value);
const orNull = <T>(value: T | null | undefined, check: (v: unknown) => boolean) =>
  value !== undefined && value !== null && check(value) ? value : null;

export const useConnectionStore = defineStore('connection', () => {
  const state = ref<ConnectionState>('NotLoggedIn');
  const currentNode = ref<string | null>(null);
  const currentDelayMs = ref<number | null>(null);
  const manualProxy = ref<string | null>(null);
  const lastTraffic = ref<Traffic>({ up: 0, down: 0 });
  const isConnected = computed(() => state.value === 'Connected');
  let initialising: Promise<void> | null = null;
  let eventsSeen = 0;

  function apply(snapshot: Partial<ConnectionSnapshot> | null | undefined): void {
    if (!snapshot || !isState(snapshot.state)) return;
    state.value = snapshot.state;
    currentNode.value = orNull(snapshot.currentNode, (v) => typeof v === 'string');
    currentDelayMs.value = orNull(snapshot.currentDelayMs, (v) => typeof v === 'number');
    manualProxy.value = orNull(snapshot.manualProxy, (v) => typeof v === 'string');
  }

  async function setUp(): Promise<void> {
    // Listen first so no change is missed while the first read is out; a read
    // overtaken by an event is older than that event and is dropped.
    await Promise.all([
      listen('connection-state-changed', (snapshot) => {
        eventsSeen += 1;
        apply(snapshot);
      }),
      listen('traffic-update', (traffic) => {
        lastTraffic.value = { up: Number(traffic?.up) || 0, down: Number(traffic?.down) || 0 };
      }),
      listen('node-changed', (change) => {
        eventsSeen += 1;
        currentNode.value = typeof change?.name === 'string' ? change.name : null;
        currentDelayMs.value = typeof change?.delayMs === 'number' ? change.delayMs : null;
      }),
      listen('token-invalidated', () => {
        eventsSeen += 1;
        apply({ state: 'NotLoggedIn', currentNode: null, currentDelayMs: null });
        lastTraffic.value = { up: 0, down: 0 };
      }),
    ]);
    const before = eventsSeen;
    const snapshot = await connectionApi.state();
    if (eventsSeen === before) apply(snapshot);
  }

  function init(): Promise<void> {
    initialising ??= setUp();
    return initialising;
  }

  async function start(): Promise<void> {
    apply(await connectionApi.start());
  }

  async function stop(): Promise<void> {
    apply(await connectionApi.stop());
  }

  return { state, currentNode, currentDelayMs, manualProxy, lastTraffic, isConnected, apply, init, start, stop };
});
