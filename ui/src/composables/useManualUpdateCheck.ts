import { ref } from 'vue';
import { useText } from '@/i18n';
import { useUpdater } from '@/stores/updater';
import { useToastStore } from '@/stores/toast';

/** The "检查更新" button of the settings and about pages; a second press waits for nothing. */
export function useManualUpdateCheck() {
  const { t } = useText();
  const toast = useToastStore();
  const updater = useUpdater();
  const checking = ref(false);

  async function checkNow(): Promise<void> {
    if (checking.value) return;
    checking.value = true;
    try {
      if ((await updater.check(true)) === null) toast.success(t('update.up_to_date'));
    } catch {
      toast.error(t('update.check_failed'));
    } finally {
      checking.value = false;
    }
  }

  return { checking, checkNow };
}
