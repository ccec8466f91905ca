import { onActivated, onBeforeUnmount, onDeactivated, ref, watch, type Ref } from 'vue';
import type { ConnectionState } from '@/bridge/types';
import { formatDuration } from '@/lib/format';

/**
 * Time since this page first saw the connection up, as "mm:ss" or
 * "hh:mm:ss"; "00:00" whenever it is not connected.
 */
export function useConnectedTime(state: Ref<ConnectionState>): Ref<string> {
  const shown = ref('00:00');
  let since: number | null = null;
  let ticker: ReturnType<typeof setInterval> | undefined;

  const tick = () => {
    if (since !== null) shown.value = formatDuration((Date.now() - since) / 1000);
  };

  function stop(): void {
    clearInterval(ticker);
    ticker = undefined;
    since = null;
    shown.value = '00:00';
  }

  watch(
    state,
    (next) => {
      if (next !== 'Connected') {
        stop();
      } else if (since === null) {
        since = Date.now();
        tick();
        ticker = setInterval(tick, 1000);
      }
    },
    { immediate: true },
  );
  onBeforeUnmount(stop);
  // A hidden page keeps the start but no ticker; shown again, it catches up at once.
  onDeactivated(() => {
    clearInterval(ticker);
    ticker = undefined;
  });
  onActivated(() => {
    if (since === null || ticker !== undefined) return;
    tick();
    ticker = setInterval(tick, 1000);
  });
  return shown;
}
