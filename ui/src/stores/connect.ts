import { defineStore } from 'pinia';
import { ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { text } from '@/i18n';
import { connectFailureDetail } from '@/lib/home';
import { useConnectionStore } from './connection';
import { useToastStore } from './toast';

export type ConnectOutcome = 'done' | 'open-nodes';

/** True only for an answer that says the account has no usable server at all. */
async function accountHasNoServers(): Promise<boolean> {
  try {
    const body = await serviceRequest<{ data?: unknown }>('/user/server/fetch');
    return Array.isArray(body?.data) && body.data.length === 0;
  } catch {
    // A failed pre-check never blocks the attempt.
    return false;
  }
}

/** The connect button's action: disconnect, or check the account and connect. */
export const useConnectStore = defineStore('connect', () => {
  const busy = ref(false);

  async function toggle(): Promise<ConnectOutcome> {
    if (busy.value) return 'done';
    const connection = useConnectionStore();
    const toast = useToastStore();
    busy.value = true;
    try {
      if (connection.state === 'Connected') {
        await connection.stop();
        return 'done';
      }
      if (await accountHasNoServers()) {
        toast.warning(text('home.no_usable_nodes'));
        return 'open-nodes';
      }
      await connection.start();
      return 'done';
    } catch (error) {
      toast.error(text('home.connect_failed'), connectFailureDetail(error));
      return 'done';
    } finally {
      busy.value = false;
    }
  }

  return { busy, toggle };
});
