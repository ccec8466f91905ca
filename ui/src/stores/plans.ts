import { defineStore } from 'pinia';
import { ref } from 'vue';
import { fetchPlans, type Plan } from '@/api/plans';
import { errorMessage } from '@/lib/errors';

export const usePlansStore = defineStore('plans', () => {
  const list = ref<Plan[]>([]);
  const loading = ref(false);
  const loadError = ref<string | null>(null);
  const loaded = ref(false);

  async function loadPlans(force = false): Promise<void> {
    if (loading.value || (loaded.value && !force)) return;
    loading.value = true;
    loadError.value = null;
    try {
      list.value = await fetchPlans();
      loaded.value = true;
    } catch (error) {
      loadError.value = errorMessage(error, 'load plans failed');
    } finally {
      loading.value = false;
    }
  }

  return { list, loading, loadError, loaded, loadPlans };
});
