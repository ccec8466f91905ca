import { ref } from 'vue';
import { errorMessage } from '@/lib/errors';

/**
 * A load that may be started again before it ends: only the latest one may
 * change the page. `run` gets `isLatest` to ask before it stores anything;
 * a failure of the latest load becomes `error` (its message, else `failedText`).
 */
export function useLatestLoad(run: (isLatest: () => boolean) => Promise<void>, failedText: () => string) {
  const loading = ref(false);
  const error = ref<string | null>(null);
  let latest = 0;

  async function load(): Promise<void> {
    const mine = ++latest;
    const isLatest = () => mine === latest;
    loading.value = true;
    error.value = null;
    try {
      await run(isLatest);
    } catch (failure) {
      if (isLatest()) error.value = errorMessage(failure, failedText());
    } finally {
      if (isLatest()) loading.value = false;
    }
  }

  return { loading, error, load };
}
