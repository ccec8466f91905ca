// Local storage that never throws: a webview may refuse storage, and every
// caller treats that as "nothing stored".

export function readStored(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeStored(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // storage unavailable: the value lives only for this page
  }
}

export const storageKeys = {
  deviceId: 'norvel.desktop.device_id',
  lastEmail: 'norvel.auth.last_email',
  trafficToday: 'norvel.traffic.today',
  noticeReadIds: 'norvel.notices.read_ids',
} as const;
