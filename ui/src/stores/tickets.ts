import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { fetchTickets, TicketStatus, type Ticket } from '@/api/tickets';
import { errorMessage } from '@/lib/errors';

const lastActivity = (t: Ticket) => (t.updatedAt !== 0 ? t.updatedAt : t.createdAt);

export const useTicketsStore = defineStore('tickets', () => {
  const list = ref<Ticket[]>([]);
  const loading = ref(false);
  const lastLoadedAt = ref<number | null>(null);
  const lastError = ref<string | null>(null);

  const processingCount = computed(() => list.value.filter((t) => t.status === TicketStatus.Open).length);
  const findById = (id: number) => list.value.find((t) => t.id === id);
  /** The ticket filed last: the latest creation, the higher id on a tie. */
  const newest = (): Ticket | undefined =>
    list.value.reduce<Ticket | undefined>(
      (best, t) => (best === undefined || t.createdAt > best.createdAt || (t.createdAt === best.createdAt && t.id > best.id) ? t : best),
      undefined,
    );

  function patch(id: number, fields: Partial<Ticket>): void {
    list.value = list.value.map((t) => (t.id === id ? { ...t, ...fields } : t));
  }

  // A second call while one runs sends nothing and waits for the running one.
  let running: Promise<void> | null = null;
  // Bumped by reset: a load started before it changes nothing after it.
  let generation = 0;

  function load(force = false): Promise<void> {
    if (running) return running;
    if (!force && lastLoadedAt.value !== null) return Promise.resolve();
    const mine: Promise<void> = fetchList(generation).finally(() => {
      if (running === mine) running = null;
    });
    running = mine;
    return mine;
  }

  function reset(): void {
    generation += 1;
    running = null;
    list.value = [];
    loading.value = false;
    lastLoadedAt.value = null;
    lastError.value = null;
  }

  async function fetchList(mine: number): Promise<void> {
    const current = () => mine === generation;
    loading.value = true;
    lastError.value = null;
    try {
      const tickets = await fetchTickets();
      if (!current()) return;
      list.value = tickets.sort((a, b) => lastActivity(b) - lastActivity(a));
      lastLoadedAt.value = Date.now();
    } catch (error) {
      if (!current()) return;
      lastError.value = errorMessage(error, 'fetch failed');
      throw error;
    } finally {
      if (current()) loading.value = false;
    }
  }

  return { list, loading, lastLoadedAt, lastError, processingCount, findById, newest, patch, load, reset };
});
