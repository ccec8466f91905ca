import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { errorMessage } from '@/lib/errors';
import { readStored, storageKeys, writeStored } from '@/lib/storage';

export interface Notice {
  id: number;
  title: string;
  /** HTML */
  body: string;
  /** unix seconds */
  publishedAt: number;
}

export function mapNotice(raw: Record<string, unknown>): Notice {
  return {
    id: Number(raw.id),
    title: typeof raw.title === 'string' ? raw.title.trim() : '',
    body: typeof raw.content === 'string' ? raw.content : '',
    publishedAt: typeof raw.created_at === 'number' ? raw.created_at : 0,
  };
}

function readIdsFromStorage(): Set<number> {
  try {
    const parsed: unknown = JSON.parse(readStored(storageKeys.noticeReadIds) ?? '[]');
    return new Set(Array.isArray(parsed) ? parsed.filter((v): v is number => typeof v === 'number') : []);
  } catch {
    return new Set();
  }
}

export const useNoticesStore = defineStore('notices', () => {
  const list = ref<Notice[]>([]);
  const readIds = ref<Set<number>>(readIdsFromStorage());
  const loading = ref(false);
  const lastLoadedAt = ref<number | null>(null);
  const lastError = ref<string | null>(null);

  const unreadCount = computed(() => list.value.filter((n) => !readIds.value.has(n.id)).length);
  const isRead = (id: number) => readIds.value.has(id);
  const findById = (id: number) => list.value.find((n) => n.id === id);

  function markRead(id: number): void {
    if (readIds.value.has(id)) return;
    readIds.value = new Set([...readIds.value, id]);
    writeStored(storageKeys.noticeReadIds, JSON.stringify([...readIds.value]));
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
      const body = await serviceRequest<{ data?: unknown }>('/user/notice/fetch', { query: { page: 1 } });
      const data = body?.data;
      const rows = Array.isArray(data) ? data : (data as { data?: unknown } | undefined)?.data;
      if (!current()) return;
      list.value = (Array.isArray(rows) ? rows : [])
        .map((row) => mapNotice(row as Record<string, unknown>))
        .sort((a, b) => b.publishedAt - a.publishedAt);
      lastLoadedAt.value = Date.now();
    } catch (error) {
      if (!current()) return;
      lastError.value = errorMessage(error, 'fetch failed');
      throw error;
    } finally {
      if (current()) loading.value = false;
    }
  }

  return { list, readIds, loading, lastLoadedAt, lastError, unreadCount, isRead, findById, markRead, load, reset };
});
