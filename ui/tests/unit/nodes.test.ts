import { describe, expect, it } from 'vitest';
import { fromEngine, fromServer, mergeCatalogue, mergeConnectable, serversOf, unlocked, type NodeRecord } from '@/lib/nodes';

const server = (id: number, name: string, extra: Record<string, unknown> = {}) =>
  fromServer({ id, name, type: 'trojan', country_code: 'HK', city: '香港', tier: 'basic', avg_latency_ms: 50, ...extra });
const engine = (name: string, delayMs: number | null = null) =>
  fromEngine({ name, kind: 'Trojan', delayMs, flag: null, region: null });
const listed = (nodes: NodeRecord[]) => nodes.filter((node) => !node.locked);

describe('server → node', () => {
  it.each<[string, Record<string, unknown>, Partial<NodeRecord>]>([
    ['a lower-case code', { country_code: 'jp', city: '东京' }, { countryCode: 'JP', flag: '🇯🇵', region: '日本', city: '东京' }],
    ['a code that is not two letters', { country_code: 'J1', city: '新加坡' }, { countryCode: null, flag: null, region: '新加坡' }],
    ['the camel-case code and blanks', { countryCode: ' gb ' }, { countryCode: 'GB', flag: '🇬🇧', region: '英国' }],
    ['UK', { country_code: 'UK' }, { region: '英国' }],
    ['a code without a name', { country_code: 'ZZ', city: '  ' }, { flag: '🇿🇿', region: null, city: null }],
    ['no type, tier or latency', { avg_latency_ms: 'fast', tier: ' VIP ' }, { kind: 'server', tier: 'unknown', delayMs: null }],
    ['tier and type', { type: ' vmess ', tier: ' Premium ', avg_latency_ms: 72 }, { kind: 'vmess', tier: 'premium', delayMs: 72 }],
    ['load status', { loadStatus: 'high' }, { loadStatus: 'high', locked: true }],
  ])('%s', (_case, raw, expected) => {
    expect(fromServer({ id: 1, name: 'n', ...raw })).toMatchObject(expected);
  });

  it('reads `data` only when it is an array of records', () => {
    expect(serversOf({ data: [{ id: 1, name: 'a' }, null, 'x'] }).map((n) => n.name)).toEqual(['a']);
    expect(serversOf({ data: { data: [] } })).toEqual([]);
    expect(serversOf(null)).toEqual([]);
  });
});

describe('mergeCatalogue', () => {
  const catalogue = [1, 2, 3, 4, 5].map((id) => server(id, `节点 ${id}`));

  it('five catalogue servers and two usable: exactly those two are listed', () => {
    const usable = [server(2, '节点 2'), server(4, '节点 4')].map(unlocked);
    const merged = mergeCatalogue(catalogue, usable);
    expect(merged).toHaveLength(5);
    expect(listed(merged).map((n) => n.name)).toEqual(['节点 2', '节点 4']);
  });

  it('without a usable list every node is locked', () => {
    expect(listed(mergeCatalogue(catalogue, null))).toEqual([]);
  });

  it('a usable name differing in case and blanks merges and keeps the catalogue flag, region and identity', () => {
    const catalogued = server(7, 'HK Premium 01', { country_code: 'HK', city: '香港', tier: 'premium', load_status: 'low' });
    const usable = unlocked(server(70, '  hk premium 01 ', { country_code: 'US', city: '洛杉矶', tier: 'basic', avg_latency_ms: 31 }));
    const [merged] = mergeCatalogue([catalogued], [usable]);
    expect(merged).toMatchObject({
      id: 7,
      name: '  hk premium 01 ',
      flag: '🇭🇰',
      region: '香港',
      countryCode: 'HK',
      city: '香港',
      tier: 'premium',
      loadStatus: 'low',
      delayMs: 31,
      locked: false,
    });
  });

  it('usable nodes the catalogue lacks follow, unlocked, in their own order', () => {
    const merged = mergeCatalogue([server(1, 'a')], [engine('z'), engine('A'), engine('y')]);
    expect(merged.map((n) => [n.name, n.locked])).toEqual([
      ['A', false],
      ['z', false],
      ['y', false],
    ]);
  });

  it('takes the catalogue delay when the usable node has none', () => {
    const [merged] = mergeCatalogue([server(1, 'a', { avg_latency_ms: 88 })], [engine('a', null)]);
    expect(merged?.delayMs).toBe(88);
  });
});

describe('mergeConnectable', () => {
  it('engine name, kind and delay over the service node; engine-only nodes are dropped', () => {
    const service = [server(1, '🇭🇰 香港 01', { avg_latency_ms: 40 }), server(2, '🇯🇵 日本 01', { avg_latency_ms: 70 })];
    const merged = mergeConnectable(service, [engine('🇭🇰 香港 01 ', 12), engine('🇺🇸 美国 01', 5)]);
    expect(merged.map((n) => [n.id, n.name, n.kind, n.delayMs, n.region, n.locked])).toEqual([
      [1, '🇭🇰 香港 01 ', 'Trojan', 12, '香港', false],
      [2, '🇯🇵 日本 01', 'trojan', 70, '香港', false],
    ]);
  });

  it('without an engine list the service nodes stand alone, unlocked', () => {
    expect(mergeConnectable([server(1, 'a')], null).map((n) => n.locked)).toEqual([false]);
  });
});
