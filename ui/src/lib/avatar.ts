/** The e-mail's first character upper-cased; "?" when no "@" follows it. */
export function avatarLetter(email: string): string {
  return email.indexOf('@', 1) === -1 ? '?' : (email[0] ?? '?').toUpperCase();
}

const AVATAR_COLOURS = ['var(--brand)', 'var(--state-connected)', 'var(--state-connecting)', 'var(--vip-gold)'] as const;

/** A stable colour per e-mail: a 32-bit string hash picks one of four token colours. */
export function avatarColour(email: string): string {
  let h = 0;
  for (let i = 0; i < email.length; i += 1) h = (h * 31 + email.charCodeAt(i)) % 4294967296;
  return AVATAR_COLOURS[h % 4] as string;
}

/** A bar's fill in percent: used over total, at most 100, 0 without a total. */
export function usagePercent(used: number, total: number): number {
  if (!(total > 0) || !(used > 0)) return 0;
  return Math.min(100, (used / total) * 100);
}
