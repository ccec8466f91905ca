import { describe, expect, it } from 'vitest';
import { appendLine, clipboardText, type LogLine } from '@/lib/engineLog';
import { providerRows } from '@/lib/providers';
import { displayValue, networkGroups, valueAt } from '@/lib/runtimeConfig';

describe('runtime configuration display rule', () => {
  it.each([
    [false, '关'],
    [true, '开'],
    ['', '—'],
    [null, '—'],
    [undefined, '—'],
    [0, '0'],
    [7890, '7890'],
    ['redir-host', 'redir-host'],
    [[], '—'],
    [['8.8.8.8', '1.1.1.1'], '8.8.8.8, 1.1.1.1'],
    [[true, '', 3], '开, —, 3'],
    [{ a: 1 }, '{"a":1}'],
  ])('%j → %s', (value, shown) => {
    expect(displayValue(value)).toBe(shown);
  });

  it('reads nested keys and shows a missing group as "—"', () => {
    const config = { 'allow-lan': false, dns: { enable: true, listen: '' }, 'mixed-port': 7890 };
    const shown = Object.fromEntries(
      networkGroups.flatMap((g) => g.rows).map((row) => [row.path, displayValue(valueAt(config, row.path))]),
    );
    expect(shown).toMatchObject({
      'allow-lan': '关',
      'mixed-port': '7890',
      'dns.enable': '开',
      'dns.listen': '—',
      'tun.enable': '—',
      mode: '—',
    });
  });
});

describe('provider rows', () => {
  const updatedAt = '2026-03-07T09:05:03+08:00';
  it.each([
    {
      case: 'proxy provider',
      kind: 'proxies' as const,
      entry: { name: 'b', vehicleType: 'HTTP', proxies: [{}, {}, {}], updatedAt },
      row: { vehicle: 'HTTP', count: '3 个代理', updated: new Date(updatedAt).toLocaleString('zh-CN') },
    },
    {
      case: 'rule provider',
      kind: 'rules' as const,
      entry: { name: 'b', vehicleType: 'File', ruleCount: 120, updatedAt: 'yesterday' },
      row: { vehicle: 'File', count: '120 条规则', updated: 'yesterday' },
    },
    {
      case: 'bare entry',
      kind: 'rules' as const,
      entry: { name: 'b' },
      row: { vehicle: '—', count: '—', updated: '—' },
    },
    {
      case: "a provider never updated (the engine's zero time)",
      kind: 'proxies' as const,
      entry: { name: 'b', vehicleType: 'Compatible', proxies: [], updatedAt: '0001-01-01T00:00:00Z' },
      row: { vehicle: 'Compatible', count: '0 个代理', updated: '—' },
    },
    {
      case: 'rule count on a proxy provider is not a proxy count',
      kind: 'proxies' as const,
      entry: { name: 'b', ruleCount: 5, updatedAt: '' },
      row: { vehicle: '—', count: '—', updated: '—' },
    },
  ])('$case', ({ kind, entry, row }) => {
    expect(providerRows({ providers: { x: entry } }, kind)).toEqual([{ name: 'b', ...row }]);
  });

  it('sorts by name and reads nothing from a missing mapping', () => {
    const rows = providerRows({ providers: { z: { name: '香港' }, a: { name: 'beta' }, m: { name: 'Alpha' } } }, 'proxies');
    expect(rows.map((r) => r.name)).toEqual(['Alpha', 'beta', '香港'].sort((a, b) => a.localeCompare(b)));
    expect(providerRows({}, 'proxies')).toEqual([]);
    expect(providerRows(null, 'rules')).toEqual([]);
  });
});

describe('engine log lines', () => {
  const line = (n: number): LogLine => ({ id: n, ts: n, kind: 'info', payload: `line ${n}` });

  it('the 501st line drops the first', () => {
    const lines: LogLine[] = [];
    for (let n = 1; n <= 500; n += 1) appendLine(lines, line(n));
    expect(lines).toHaveLength(500);
    appendLine(lines, line(501));
    expect(lines).toHaveLength(500);
    expect(lines[0]?.payload).toBe('line 2');
    expect(lines[499]?.payload).toBe('line 501');
  });

  it('copies as "[time] [kind] text", one line each', () => {
    const at = new Date(2026, 0, 2, 3, 4, 5).getTime();
    expect(clipboardText([{ ts: at, kind: 'warning', payload: 'dns slow' }, { ts: at, kind: 'info', payload: 'ok' }])).toBe(
      '[03:04:05] [warning] dns slow\n[03:04:05] [info] ok',
    );
  });
});
