import { defineStore } from 'pinia';
import { ref } from 'vue';
import { fetchPlans, type Plan } from '@/api/plans';
import { errorMessage } from '@/lib/errors';

export const usePlansStore = defineStore('plans', () => {
  const list = ref<Plan[]>([]);
  const loading = ref(false);
  const loadError = ref<string | null>(null);
  const loaded = ref(false);

  // Bumped by reset: a load started before it changes nothing after it.
  let generation = 0;

  async function loadPlans(force = false): Promise<void> {
    if (loading.value || (loaded.value && !force)) return;
    const mine = generation;
    loading.value = true;
    loadError.value = null;
    try {
      const plans = await fetchPlans();
      if (mine !== generation) return;
      list.value = plans;
      loaded.value = true;
    } catch (error) {
      if (mine === generation) loadError.value = errorMessage(error, 'load plans failed');
    } finally {
      if (mine === generation) loading.value = false;
    }
  }

  function reset(): void {
    generation += 1;
    list.value = [];
    loading.value = false;
    loadError.value = null;
    loaded.value = false;
  }

  return { list, loading, loadError, loaded, loadPlans, reset };
});
