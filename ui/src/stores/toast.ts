import { defineStore } from 'pinia';
import { ref } from 'vue';

export type ToastKind = 'success' | 'info' | 'warning' | 'error';

export interface Toast {
  id: number;
  kind: ToastKind;
  text: string;
  detail?: string;
  lifetimeMs?: number;
}

const defaultLifetime: Record<ToastKind, number> = { success: 3000, info: 3000, warning: 5000, error: 5000 };

/** At most one toast; a new one replaces the current one and restarts the timer. */
export const useToastStore = defineStore('toast', () => {
  const current = ref<Toast | null>(null);
  let nextId = 1;
  let timer: ReturnType<typeof setTimeout> | undefined;

  function dismiss(id?: number): void {
    if (id !== undefined && current.value?.id !== id) return;
    clearTimeout(timer);
    current.value = null;
  }

  function show(toast: Omit<Toast, 'id'>): number {
    clearTimeout(timer);
    const id = nextId++;
    current.value = { ...toast, id };
    timer = setTimeout(() => dismiss(id), toast.lifetimeMs ?? defaultLifetime[toast.kind]);
    return id;
  }

  const shorthand = (kind: ToastKind) => (text: string, detail?: string) =>
    show(detail === undefined ? { kind, text } : { kind, text, detail });

  return {
    current,
    show,
    dismiss,
    success: shorthand('success'),
    info: shorthand('info'),
    warning: shorthand('warning'),
    error: shorthand('error'),
  };
});
