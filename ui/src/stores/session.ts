import { defineStore } from 'pinia';
import { ref } from 'vue';

/**
 * Counts sessions: every sign-in and sign-out starts a new one. Work started
 * under one number is dropped when it ends under another, so nothing of an
 * account that has left reaches the next one.
 */
export const useSessionStore = defineStore('session', () => {
  const id = ref(0);
  const next = (): number => ++id.value;
  return { id, next };
});
