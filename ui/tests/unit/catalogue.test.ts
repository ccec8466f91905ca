import { describe, expect, it } from 'vitest';
import { text, type MessageKey } from '@/i18n';
import { zhCN } from '@/i18n/zh-CN';

// Every text must come out of the message library exactly as written: a stray
// "|", "@" or brace would silently turn it into a plural, a link or a hole.
const placeholders = { n: 'N', name: 'NAME', t: 'T', online: 'ON', ok: 'OK', fail: 'FAIL', max: 'MAX' };

function leaves(node: object, prefix = ''): Array<[string, string]> {
  return Object.entries(node).flatMap(([key, value]) =>
    typeof value === 'string' ? [[`${prefix}${key}`, value] as [string, string]] : leaves(value, `${prefix}${key}.`),
  );
}

describe('message catalogue', () => {
  it('renders every text as written, with only the known placeholders', () => {
    const wrong = leaves(zhCN).flatMap(([key, raw]) => {
      const expected = raw.replace(/\{(\w+)\}/g, (_, name: string) =>
        name in placeholders ? placeholders[name as keyof typeof placeholders] : `<unknown ${name}>`,
      );
      const rendered = text(key as MessageKey, placeholders);
      return rendered === expected && !expected.includes('<unknown') ? [] : [{ key, raw, rendered }];
    });
    expect(wrong).toEqual([]);
  });
});
