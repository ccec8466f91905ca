import { deviceList, type DeviceRecord } from '@/lib/devices';
import { serviceRequest } from './service';
import { dataOf, listOf, rejectFailEnvelope } from './reply';

const LIST_KEYS = ['data', 'sessions', 'devices'] as const;

async function sessionRows(): Promise<unknown[]> {
  try {
    return listOf(dataOf(await serviceRequest('/user/getActiveSession')), LIST_KEYS);
  } catch {
    // Only a failed first source falls back to the second.
    return listOf(dataOf(await serviceRequest('/user/device/fetch')), LIST_KEYS);
  }
}

/** This account's devices, one row per device, with this machine marked. */
export async function fetchDevices(userAgent: string): Promise<DeviceRecord[]> {
  return deviceList(await sessionRows(), userAgent);
}

/** Ends one session: the session endpoint first, the device endpoint when that fails. */
export async function removeSession(id: string): Promise<void> {
  const body = { id, session_id: id, device_id: id };
  try {
    const reply = await serviceRequest('/user/removeActiveSession', { method: 'POST', body });
    rejectFailEnvelope(reply, 'removeActiveSession failed');
  } catch {
    const reply = await serviceRequest('/user/device/remove', { method: 'POST', body });
    rejectFailEnvelope(reply, 'device/remove failed');
  }
}

/**
 * Ends every session shown in one row. Resolves to the ids still left when a
 * removal failed (empty when all went), so a retry sends only those.
 */
export async function removeDevice(record: Pick<DeviceRecord, 'sessionIds'>): Promise<string[]> {
  if (record.sessionIds.length === 0) throw new Error('removeDevice: no session id');
  const left: string[] = [];
  for (const id of record.sessionIds) {
    try {
      await removeSession(id);
    } catch {
      left.push(id);
    }
  }
  return left;
}
