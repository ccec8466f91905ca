import { ref } from 'vue';
import { isStale } from '@/api/service';
import { errorMessage } from '@/lib/errors';

export interface LoadOptions {
  /** show `failedText` whatever the failure says */
  fixedText?: boolean;
  /** also told of the latest load's failure, with the text shown (e.g. for a toast) */
  onFailure?: (text: string) => void;
}

/**
 * The pages' one way to load: a load may be started again before it ends, and
 * only the latest one may change the page. `run` gets `isLatest` to ask before
 * it stores anything; a failure of the latest load becomes `error` (its
 * message, else `failedText`). Show the states with `LoadState`.
 */
export function useLatestLoad(
  run: (isLatest: () => boolean) => Promise<void>,
  failedText: () => string,
  options: LoadOptions = {},
) {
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
      // An answer dropped because its session ended says nothing about this page.
      if (isLatest() && !isStale(failure)) {
        error.value = options.fixedText ? failedText() : errorMessage(failure, failedText());
        options.onFailure?.(error.value);
      }
    } finally {
      if (isLatest()) loading.value = false;
    }
  }

  return { loading, error, load };
}
