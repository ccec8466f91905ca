import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { listen } from '@/bridge';
import type { Unlisten } from '@/bridge/types';
import { readStored, storageKeys, writeStored } from '@/lib/storage';
import { addTraffic, localDate, parseCounters, type DayCounters } from '@/lib/todayTraffic';

const SAVE_EVERY_N_EVENTS = 10;
// A page left open over midnight starts the new day at zero even without traffic.
const DATE_CHECK_MS = 60_000;

/** Bytes moved today, summed from the engine's traffic events and kept across restarts. */
export const useTodayTrafficStore = defineStore('todayTraffic', () => {
  const counters = ref<DayCounters>({ date: localDate(), up: 0, down: 0 });
  const total = computed(() => counters.value.up + counters.value.down);
  let stopListening: Unlisten | null = null;
  let dateTimer: ReturnType<typeof setInterval> | undefined;
  let active = false;
  let events = 0;

  const save = () => writeStored(storageKeys.trafficToday, JSON.stringify(counters.value));

  function checkDate(): void {
    const today = localDate();
    if (counters.value.date !== today) counters.value = { date: today, up: 0, down: 0 };
  }

  function add(up: unknown, down: unknown): void {
    counters.value = addTraffic(counters.value, up, down, localDate());
    events += 1;
    if (events % SAVE_EVERY_N_EVENTS === 0) save();
  }

  async function begin(): Promise<void> {
    if (active) return;
    active = true;
    counters.value = parseCounters(readStored(storageKeys.trafficToday), localDate());
    dateTimer = setInterval(checkDate, DATE_CHECK_MS);
    let stop: Unlisten;
    try {
      stop = await listen('traffic-update', (traffic) => add(traffic?.up, traffic?.down));
    } catch {
      // Without the event the stored counters are still shown; they just do not grow.
      return;
    }
    if (active) stopListening = stop;
    else stop();
  }

  function end(): void {
    if (!active) return;
    active = false;
    clearInterval(dateTimer);
    stopListening?.();
    stopListening = null;
    save();
  }

  return { counters, total, begin, end };
});
