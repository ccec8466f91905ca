import { systemApi } from '@/bridge/commands';

/**
 * Copies text. The webview of the program refuses the page's clipboard
 * (NotAllowedError), so a refusal hands the text to the native side; only
 * when both fail does the caller hear of it.
 */
export async function copyText(text: string): Promise<void> {
  try {
    if (!navigator.clipboard) throw new Error('no clipboard');
    await navigator.clipboard.writeText(text);
  } catch {
    await systemApi.copyText(text);
  }
}
