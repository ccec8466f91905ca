import { systemApi } from '@/bridge/commands';

/** Only the answer "installed" counts; any other answer or a failure means not installed. */
export async function helperInstalled(): Promise<boolean> {
  try {
    return (await systemApi.checkHelper()) === 'installed';
  } catch {
    return false;
  }
}
