import { describe, expect, it } from 'vitest';
import { text, useText } from '@/i18n';

// The type checker (vue-tsc over tests/ too) holds the catalogue's keys: each
// line marked below must stay an error, or the check fails.
describe('message keys', () => {
  it('are the catalogue paths, checked before run time', () => {
    const { t } = useText();
    expect(t('app.name')).toBe('NorvelVPN');
    expect(text('vip.months', { n: 6 })).toBe('6 个月');
    // @ts-expect-error a key that is not in the catalogue
    expect(text('vip.month')).toBe('vip.month');
    // @ts-expect-error a group is not a text
    expect(t('vip')).toBeTypeOf('string');
  });
});
