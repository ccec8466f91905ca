import { defineStore } from 'pinia';
import { computed, ref } from 'vue';
import { serviceRequest } from '@/api/service';
import { errorMessage } from '@/lib/errors';

export enum TicketLevel {
  Low = 1,
  High = 2,
  Urgent = 3,
}
export enum TicketStatus {
  Open = 0,
  Closed = 1,
}
export enum TicketReplyStatus {
  WaitingStaff = 0,
  StaffReplied = 1,
}

export interface Ticket {
  id: number;
  subject: string;
  level: TicketLevel;
  status: TicketStatus;
  latestMessage: string;
  replyStatus: TicketReplyStatus;
  createdAt: number;
  updatedAt: number;
}

const seconds = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const trimmed = (value: unknown) => (typeof value === 'string' ? value.trim() : '');

export function mapTicket(raw: Record<string, unknown>): Ticket {
  const level = Number(raw.level);
  return {
    id: typeof raw.id === 'number' ? raw.id : 0,
    subject: trimmed(raw.subject),
    level: level === 2 ? TicketLevel.High : level === 3 ? TicketLevel.Urgent : TicketLevel.Low,
    status: Number(raw.status) === 1 ? TicketStatus.Closed : TicketStatus.Open,
    latestMessage: trimmed(raw.last_reply),
    replyStatus: Number(raw.reply_status) === 1 ? TicketReplyStatus.StaffReplied : TicketReplyStatus.WaitingStaff,
    createdAt: seconds(raw.created_at),
    updatedAt: seconds(raw.updated_at),
  };
}

const lastActivity = (t: Ticket) => (t.updatedAt !== 0 ? t.updatedAt : t.createdAt);

export const useTicketsStore = defineStore('tickets', () => {
  const list = ref<Ticket[]>([]);
  const loading = ref(false);
  const lastLoadedAt = ref<number | null>(null);
  const lastError = ref<string | null>(null);

  const processingCount = computed(() => list.value.filter((t) => t.status === TicketStatus.Open).length);
  const findById = (id: number) => list.value.find((t) => t.id === id);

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
      const body = await serviceRequest<{ data?: unknown }>('/user/ticket/fetch');
      const rows = Array.isArray(body?.data) ? body.data : [];
      if (!current()) return;
      list.value = rows
        .map((row) => mapTicket(row as Record<string, unknown>))
        .sort((a, b) => lastActivity(b) - lastActivity(a));
      lastLoadedAt.value = Date.now();
    } catch (error) {
      if (!current()) return;
      lastError.value = errorMessage(error, 'fetch failed');
      throw error;
    } finally {
      if (current()) loading.value = false;
    }
  }

  return { list, loading, lastLoadedAt, lastError, processingCount, findById, patch, load, reset };
});
