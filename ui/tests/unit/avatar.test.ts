import { describe, expect, it } from 'vitest';
import { avatarColour, avatarLetter, usagePercent } from '@/lib/avatar';

describe('avatar', () => {
  it.each([
    ['demo@norvelvpn.test', 'D'],
    ['é@x.test', 'É'],
    ['@x.test', '?'],
    ['nobody', '?'],
    ['', '?'],
  ])('letter of %j is %s', (email, letter) => {
    expect(avatarLetter(email)).toBe(letter);
  });

  it.each([
    // h = 97 → 97 mod 4 = 1; h = 97·31 + 98 = 3105 → 1; "ab@" = 3105·31 + 64 = 96319 → 3
    ['a', 'var(--state-connected)'],
    ['ab', 'var(--state-connected)'],
    ['ab@', 'var(--vip-gold)'],
    ['', 'var(--brand)'],
  ])('colour of %j is %s', (email, colour) => {
    expect(avatarColour(email)).toBe(colour);
  });

  it('the hash wraps at 2^32 instead of losing precision', () => {
    const long = 'someone.with.a.very.long.address@example-domain.test';
    let h = 0n;
    for (const ch of long) h = (h * 31n + BigInt(ch.charCodeAt(0))) % 2n ** 32n;
    const expected = ['var(--brand)', 'var(--state-connected)', 'var(--state-connecting)', 'var(--vip-gold)'][Number(h % 4n)];
    expect(avatarColour(long)).toBe(expected);
  });

  it.each([
    [50, 200, 25],
    [300, 200, 100],
    [5, 0, 0],
    [0, 100, 0],
  ])('%i of %i fills %i %%', (used, total, percent) => {
    expect(usagePercent(used, total)).toBe(percent);
  });
});
