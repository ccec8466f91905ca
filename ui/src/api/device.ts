import { readStored, storageKeys, writeStored } from '@/lib/storage';

export type PlatformWord = 'windows' | 'macos' | 'linux' | 'unknown';

const labels: Record<PlatformWord, string> = {
  windows: 'Windows',
  macos: 'macOS',
  linux: 'Linux',
  unknown: 'Desktop',
};

/** The shell's platform id when it names one of the three, else a guess from the user agent. */
export function platformWord(platformId: string | undefined, userAgent: string): PlatformWord {
  if (platformId === 'windows' || platformId === 'macos' || platformId === 'linux') return platformId;
  if (userAgent.includes('Windows')) return 'windows';
  if (userAgent.includes('Mac OS') || userAgent.includes('Macintosh')) return 'macos';
  if (userAgent.includes('Linux')) return 'linux';
  return 'unknown';
}

export const platformLabel = (word: PlatformWord): string => labels[word];

function newDeviceId(): string {
  if (typeof crypto !== 'undefined' && typeof crypto.randomUUID === 'function') return crypto.randomUUID();
  const alphabet = '0123456789abcdefghijklmnopqrstuvwxyz';
  let tail = '';
  for (let i = 0; i < 8; i += 1) tail += alphabet[Math.floor(Math.random() * alphabet.length)];
  return `desktop-${Date.now().toString(36)}-${tail}`;
}

let madeThisPage: string | null = null;

/** The stored id when it is at least 12 characters long; otherwise a new one, stored. */
export function deviceId(): string {
  const stored = readStored(storageKeys.deviceId);
  if (stored !== null && stored.length >= 12) return stored;
  // Without working storage the page still sends one id for its whole life.
  madeThisPage ??= newDeviceId();
  writeStored(storageKeys.deviceId, madeThisPage);
  return madeThisPage;
}
