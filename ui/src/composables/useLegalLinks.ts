import { ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { systemApi } from '@/bridge/commands';
import { useText } from '@/i18n';
import { useToastStore } from '@/stores/toast';

interface LegalConfig {
  tos_url?: unknown;
  privacy_url?: unknown;
}

/** Terms and privacy addresses from the service's public config; unknown until read. */
export function useLegalLinks() {
  const { t } = useText();
  const toast = useToastStore();
  const tosUrl = ref<string | null>(null);
  const privacyUrl = ref<string | null>(null);

  async function load(): Promise<void> {
    try {
      const body = await serviceRequest<{ data?: LegalConfig }>('/guest/comm/config');
      const data = body?.data;
      if (typeof data?.tos_url === 'string' && data.tos_url !== '') tosUrl.value = data.tos_url;
      if (typeof data?.privacy_url === 'string' && data.privacy_url !== '') privacyUrl.value = data.privacy_url;
    } catch {
      // the links stay unknown
    }
  }

  async function open(url: string | null): Promise<void> {
    if (!url) return;
    try {
      await systemApi.openUrl(url);
    } catch {
      toast.error(t('common.open_browser_failed'));
    }
  }

  return { tosUrl, privacyUrl, load, open };
}
