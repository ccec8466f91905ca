import { readStored, storageKeys, writeStored } from './storage';

const MAX_LENGTH = 254;

export const readLastEmail = (): string => (readStored(storageKeys.lastEmail) ?? '').trim().slice(0, MAX_LENGTH);

export function writeLastEmail(email: string): void {
  const value = email.trim().slice(0, MAX_LENGTH);
  if (value !== '') writeStored(storageKeys.lastEmail, value);
}
