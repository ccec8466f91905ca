import { defineStore } from 'pinia';
import { ref } from 'vue';

/** The close and quit prompts the native side asks for. */
export const usePromptsStore = defineStore('prompts', () => {
  const closeOpen = ref(false);
  const quitOpen = ref(false);
  const quitting = ref(false);
  return { closeOpen, quitOpen, quitting };
});
