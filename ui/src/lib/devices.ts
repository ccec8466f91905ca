import { isObject, type Json } from '@/api/reply';

export type DevicePlatform = 'android' | 'ios' | 'windows' | 'macos' | 'linux' | 'unknown';

export interface DeviceRecord {
  id: string;
  deviceId?: string;
  name: string;
  platform: DevicePlatform;
  osVersion: string;
  appVersion: string;
  userAgent: string;
  /** unix seconds */
  lastActiveAt: number;
  isCurrent: boolean;
  /** ids of every session shown in this row, the row's own first */
  sessionIds: string[];
}

/** A trimmed string, or the decimal text of a number, else "". */
function textOf(value: unknown): string {
  if (typeof value === 'string') return value.trim();
  if (typeof value === 'number' && Number.isFinite(value)) return String(value);
  return '';
}

export function platformOf(text: string): DevicePlatform {
  const s = text.toLowerCase();
  if (s === '') return 'unknown';
  if (s.includes('android')) return 'android';
  if (s.includes('iphone') || s.includes('ipad') || s.includes('ios')) return 'ios';
  if (s.includes('windows') || s.includes('win32') || s.includes('win64')) return 'windows';
  if (s.includes('mac os') || s.includes('macintosh') || s.includes('macos')) return 'macos';
  if (s.includes('linux')) return 'linux';
  return 'unknown';
}

const OPAQUE_ID = /^[A-Za-z0-9]{16,64}$/;
const MILLISECONDS_ABOVE = 10_000_000_000;

function seconds(value: unknown): number {
  const fromNumber = (n: number) => (n > MILLISECONDS_ABOVE ? Math.floor(n / 1000) : n);
  if (typeof value === 'number') return Number.isFinite(value) && value > 0 ? fromNumber(value) : 0;
  if (typeof value !== 'string' || value.trim() === '') return 0;
  const n = Number(value);
  if (Number.isFinite(n)) return n > 0 ? fromNumber(n) : 0;
  const parsed = Date.parse(value);
  return Number.isFinite(parsed) && parsed > 0 ? Math.floor(parsed / 1000) : 0;
}

function lastActive(raw: Json): number {
  for (const key of ['last_used_at', 'last_login_at', 'updated_at', 'created_at']) {
    const value = seconds(raw[key]);
    if (value > 0) return value;
  }
  return 0;
}

/** A session object of the service as a device record. */
export function mapSession(raw: Json): DeviceRecord {
  const deviceId = textOf(raw.device_id);
  const id = textOf(raw.id) || textOf(raw.uuid) || deviceId;
  const deviceName = textOf(raw.device_name);
  const model = textOf(raw.model);
  const rawName = deviceName || textOf(raw.name) || model;
  const userAgent = textOf(raw.user_agent) || textOf(raw.ua);
  const opaque = deviceName === '' && model === '' && userAgent === '' && OPAQUE_ID.test(rawName);
  const record: DeviceRecord = {
    id,
    name: opaque ? '' : rawName,
    platform: platformOf(textOf(raw.platform) || userAgent),
    osVersion: textOf(raw.os_version),
    appVersion: textOf(raw.app_version),
    userAgent,
    lastActiveAt: lastActive(raw),
    isCurrent: raw.is_current === true || raw.is_current === 1,
    sessionIds: id === '' ? [] : [id],
  };
  if (deviceId !== '') record.deviceId = deviceId;
  return record;
}

const normal = (text: string) => text.trim().toLowerCase().replace(/\s+/g, ' ');

const isBare = (record: DeviceRecord): boolean =>
  record.userAgent === '' &&
  record.name === '' &&
  record.osVersion === '' &&
  record.appVersion === '' &&
  record.platform === 'unknown';

/** Which records are one device. */
export function deviceKey(record: DeviceRecord): string {
  if (record.deviceId) return `device:${normal(record.deviceId)}`;
  // A bare session (a stock panel's token: no device field at all) says nothing
  // that could tie it to another, so it is a row of its own.
  if (isBare(record) && record.id !== '') return `session:${record.id}`;
  if (record.userAgent !== '') {
    const agent = normal(record.userAgent)
      .replace(/norvelvpn-desktop\/[^\s)]*/g, 'norvelvpn-desktop')
      .replace(/clashmetaforandroid\/[^\s)]*/g, 'clashmetaforandroid');
    return `ua:${record.platform}:${agent}`;
  }
  const parts = [record.platform, record.name, record.osVersion, record.appVersion]
    .map(normal)
    .filter((part) => part !== '' && part !== 'unknown');
  return parts.length > 0 ? `label:${parts.join('|')}` : `legacy:${record.platform}`;
}

/** One row per device: the most recently active session supplies the fields; newest first. */
export function mergeDevices(records: readonly DeviceRecord[]): DeviceRecord[] {
  const byKey = new Map<string, DeviceRecord>();
  for (const record of records) {
    const key = deviceKey(record);
    const seen = byKey.get(key);
    if (!seen) {
      byKey.set(key, { ...record, sessionIds: [...record.sessionIds] });
      continue;
    }
    const newer = record.lastActiveAt >= seen.lastActiveAt ? record : seen;
    const older = newer === record ? seen : record;
    const merged: DeviceRecord = {
      ...newer,
      isCurrent: seen.isCurrent || record.isCurrent,
      sessionIds: [...newer.sessionIds, ...older.sessionIds.filter((id) => !newer.sessionIds.includes(id))],
    };
    const deviceId = newer.deviceId ?? older.deviceId;
    if (deviceId !== undefined) merged.deviceId = deviceId;
    byKey.set(key, merged);
  }
  return [...byKey.values()].sort((a, b) => b.lastActiveAt - a.lastActiveAt);
}

/**
 * When the service marks no record current, the most recently active desktop
 * record of this machine's platform is taken for this machine; failing that,
 * the most recently active record of all, since the very request that listed
 * the sessions has just used this machine's. So this machine's own session is
 * never offered for removal, which would sign this program out.
 */
export function markThisMachine(records: DeviceRecord[], userAgent: string): DeviceRecord[] {
  if (records.some((r) => r.isCurrent)) return records;
  const platform = platformOf(userAgent);
  const newest = (candidates: DeviceRecord[]) =>
    candidates.reduce<DeviceRecord | null>((best, r) => (best === null || r.lastActiveAt > best.lastActiveAt ? r : best), null);
  const best =
    (platform === 'unknown'
      ? null
      : newest(records.filter((r) => r.platform === platform && r.userAgent.toLowerCase().includes('desktop')))) ??
    newest(records);
  return best === null ? records : records.map((r) => (r === best ? { ...r, isCurrent: true } : r));
}

/** Records from a list answer's rows, merged, with this machine marked. */
export function deviceList(rows: unknown[], userAgent: string): DeviceRecord[] {
  return markThisMachine(mergeDevices(rows.filter(isObject).map(mapSession)), userAgent);
}

const ICONS: Record<DevicePlatform, string> = {
  android: '📱',
  ios: '📱',
  windows: '💻',
  macos: '💻',
  linux: '🖥',
  unknown: '📟',
};
export const deviceIcon = (platform: DevicePlatform): string => ICONS[platform];
