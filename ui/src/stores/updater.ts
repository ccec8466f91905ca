import { defineStore } from 'pinia';
import { ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { platformWord } from '@/api/device';
import { systemApi } from '@/bridge/commands';
import type { DownloadProgress, UpdateInfo } from '@/bridge/types';
import { errorMessage } from '@/lib/errors';

export const PAGE_VERSION_NAME = '1.0.0';
export const PAGE_VERSION_CODE = 10000;

/** Fire-and-forget report of the update flow; sent only from Windows or macOS. */
export function updateReport(event: string, errorCode?: string): void {
  const word = platformWord(undefined, navigator.userAgent);
  if (word !== 'windows' && word !== 'macos') return;
  const body: Record<string, unknown> = {
    event,
    platform: word,
    versionName: PAGE_VERSION_NAME,
    versionCode: PAGE_VERSION_CODE,
  };
  if (errorCode !== undefined) body.errorCode = errorCode;
  serviceRequest('/client/app/update/report', { method: 'POST', body }).catch(() => undefined);
}

/** The page's side of in-app updates, shared by every caller of one page. */
export const useUpdaterStore = defineStore('updater', () => {
  const info = ref<UpdateInfo | null>(null);
  const open = ref(false);
  const progress = ref<DownloadProgress | null>(null);
  const checking = ref(false);
  const putOff = new Set<number>();

  function offer(found: UpdateInfo): UpdateInfo {
    info.value = found;
    progress.value = null;
    open.value = true;
    updateReport('prompt_shown');
    return found;
  }

  async function check(manual: boolean): Promise<UpdateInfo | null> {
    if (checking.value) return info.value;
    checking.value = true;
    try {
      const found = await systemApi.checkForUpdate();
      updateReport('check_success');
      if (!found) return null;
      if (!found.forceUpdate && !manual && putOff.has(found.latestVersionCode)) return found;
      return offer(found);
    } catch (error) {
      updateReport('check_failed', errorMessage(error, String(error)));
      if (manual) throw error;
      return null;
    } finally {
      checking.value = false;
    }
  }

  function dismiss(): void {
    if (info.value) {
      putOff.add(info.value.latestVersionCode);
      updateReport('install_cancelled');
    }
    open.value = false;
    progress.value = null;
  }

  const close = () => {
    open.value = false;
  };
  const setProgress = (next: DownloadProgress) => {
    progress.value = next;
  };
  const resetProgress = () => {
    progress.value = null;
  };

  return { info, open, progress, checking, check, dismiss, close, setProgress, resetProgress };
});
