import { defineStore } from 'pinia';
import { ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { platformId } from '@/bridge';
import { systemApi } from '@/bridge/commands';
import type { DownloadProgress, UpdateInfo } from '@/bridge/types';
import { text } from '@/i18n';
import { errorMessage } from '@/lib/errors';
import { useToastStore } from './toast';

export const PAGE_VERSION_NAME = '1.0.0';
export const PAGE_VERSION_CODE = 10000;
export const AUTO_UPDATE_CHECK_DELAY_MS = 5000;

/**
 * The platform word of an update report, or null when none may be sent:
 * Windows and macOS by the user agent, Linux only inside this program's own
 * Linux shell (a plain Linux browser sends nothing).
 */
export function reportPlatform(userAgent: string, shellPlatform: string | null): 'windows' | 'macos' | 'linux' | null {
  if (userAgent.includes('Windows')) return 'windows';
  if (userAgent.includes('Mac OS') || userAgent.includes('Macintosh')) return 'macos';
  if (userAgent.includes('Linux') && shellPlatform === 'linux') return 'linux';
  return null;
}

/** Fire-and-forget report of the update flow; failures are never shown. */
export function updateReport(event: string, errorCode?: string): void {
  void (async () => {
    const platform = reportPlatform(navigator.userAgent, await platformId().catch(() => null));
    if (platform === null) return;
    const body: Record<string, unknown> = {
      event,
      platform,
      versionName: PAGE_VERSION_NAME,
      versionCode: PAGE_VERSION_CODE,
    };
    if (errorCode !== undefined) body.errorCode = errorCode;
    await serviceRequest('/client/app/update/report', { method: 'POST', body });
  })().catch(() => undefined);
}

/** Download progress as a whole percentage: 0 without a total, never above 100. */
export function progressPercent(progress: Pick<DownloadProgress, 'downloaded' | 'total'>): number {
  const { downloaded, total } = progress;
  if (!(total > 0) || !Number.isFinite(downloaded)) return 0;
  return Math.max(0, Math.min(100, Math.round((downloaded / total) * 100)));
}

// The native side refuses a download site that is not https; such an address
// must not reach the browser another way either.
const refusedSite = (url: string, error: unknown) =>
  !url.startsWith('https://') || (error as { kind?: unknown } | null)?.kind === 'Permission';

/** The page's side of in-app updates, shared by every caller of one page. */
export const useUpdater = defineStore('updater', () => {
  const info = ref<UpdateInfo | null>(null);
  const open = ref(false);
  const progress = ref<DownloadProgress | null>(null);
  const checking = ref(false);
  // True from "立即更新" until the native side answers: a second press would be
  // refused there and read as a failed download.
  const installing = ref(false);
  // Versions put off in this page's life.
  const putOff = new Set<number>();
  let asking: Promise<UpdateInfo | null> | null = null;
  let autoTimer: ReturnType<typeof setTimeout> | undefined;
  let autoCheckStarted = false;

  function offer(found: UpdateInfo): UpdateInfo {
    info.value = found;
    progress.value = null;
    open.value = true;
    updateReport('prompt_shown');
    return found;
  }

  // One native call at a time; a check started meanwhile waits for its answer.
  function ask(): Promise<UpdateInfo | null> {
    asking ??= (async () => {
      checking.value = true;
      try {
        const found = await systemApi.checkForUpdate();
        updateReport('check_success');
        return found ?? null;
      } catch (error) {
        updateReport('check_failed', errorMessage(error, String(error)));
        throw error;
      } finally {
        checking.value = false;
        asking = null;
      }
    })();
    return asking;
  }

  async function check(manual: boolean): Promise<UpdateInfo | null> {
    let found: UpdateInfo | null;
    try {
      found = await ask();
    } catch (error) {
      if (manual) throw error;
      return null;
    }
    if (!found) return null;
    // The dialog is already up, showing the running download's progress.
    if (installing.value) return found;
    // A check that joined another one finds the offer already on screen.
    if (open.value && info.value === found) return found;
    if (!found.forceUpdate && !manual && putOff.has(found.latestVersionCode)) return found;
    return offer(found);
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

  async function openDownloadSite(): Promise<void> {
    const url = info.value?.downloadSiteUrl;
    if (typeof url !== 'string' || url === '') return;
    const toast = useToastStore();
    try {
      await systemApi.openDownloadSite(url);
      return;
    } catch (error) {
      if (refusedSite(url, error)) {
        toast.error(text('update.open_failed'));
        return;
      }
    }
    try {
      await systemApi.openUrl(url);
    } catch {
      toast.error(text('update.open_failed'));
    }
  }

  async function installNow(): Promise<void> {
    const offered = info.value;
    if (!offered || installing.value) return;
    const toast = useToastStore();
    installing.value = true;
    progress.value = null;
    toast.info(text('update.downloading'));
    try {
      await systemApi.installUpdate(offered);
    } catch {
      toast.error(text('update.download_failed'));
      await openDownloadSite();
    } finally {
      installing.value = false;
    }
  }

  /** The automatic check, once per page, some time after the main layout appears. */
  function scheduleAutomaticCheck(delayMs = AUTO_UPDATE_CHECK_DELAY_MS): void {
    if (autoCheckStarted || autoTimer !== undefined) return;
    autoTimer = setTimeout(() => {
      autoTimer = undefined;
      autoCheckStarted = true;
      void check(false);
    }, delayMs);
  }

  function cancelAutomaticCheck(): void {
    clearTimeout(autoTimer);
    autoTimer = undefined;
  }

  return {
    info,
    open,
    progress,
    checking,
    installing,
    check,
    dismiss,
    close,
    setProgress,
    resetProgress,
    installNow,
    openDownloadSite,
    scheduleAutomaticCheck,
    cancelAutomaticCheck,
  };
});
