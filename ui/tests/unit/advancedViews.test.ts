import { describe, expect, it } from 'vitest';
import { appendLine, clipboardText, type LogLine } from '@/lib/engineLog';
import { providerRows } from '@/lib/providers';
import { fakeRuntimeConfig } from '@/bridge/fake';
import { text } from '@/i18n';
import {
  displayValue,
  metaGroups,
  networkGroups,
  rowValue,
  valueAt,
  type ConfigGroup,
} from '@/lib/runtimeConfig';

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
});

// The keys of the engine's `GET /configs` answer (mihomo v1.19.x, upstream Alpha):
// one flat object of the running general settings. No `dns`, no `sniffer`
// (only the boolean `sniffing`), no controller address or secret.
const ENGINE_KEYS = [
  'port', 'socks-port', 'redir-port', 'tproxy-port', 'mixed-port', 'tun', 'tuic-server', 'ss-config', 'vmess-config',
  'authentication', 'skip-auth-prefixes', 'lan-allowed-ips', 'lan-disallowed-ips', 'allow-lan', 'bind-address',
  'inbound-tfo', 'inbound-mptcp', 'mode', 'unified-delay', 'log-level', 'ipv6', 'interface-name', 'routing-mark',
  'geox-url', 'geo-auto-update', 'geo-update-interval', 'geodata-mode', 'geodata-loader', 'geosite-matcher',
  'tcp-concurrent', 'find-process-mode', 'sniffing', 'global-ua', 'etag-support', 'keep-alive-idle',
  'keep-alive-interval', 'disable-keep-alive',
].sort();

// One real-shaped answer: TUN on, a custom geo mirror, LAN allowed.
const engineAnswer = {
  port: 0,
  'socks-port': 0,
  'redir-port': 0,
  'tproxy-port': 0,
  'mixed-port': 7890,
  tun: { enable: true, device: 'utun9', stack: 'Mixed', 'dns-hijack': ['any:53'], 'auto-route': true, 'auto-detect-interface': true, 'file-descriptor': 0 },
  'tuic-server': { enable: false, listen: '' },
  'ss-config': '',
  'vmess-config': '',
  authentication: null,
  'skip-auth-prefixes': ['127.0.0.1/8', '::1/128'],
  'lan-allowed-ips': ['0.0.0.0/0', '::/0'],
  'lan-disallowed-ips': null,
  'allow-lan': true,
  'bind-address': '*',
  'inbound-tfo': false,
  'inbound-mptcp': false,
  mode: 'global',
  'unified-delay': true,
  'log-level': 'warning',
  ipv6: false,
  'interface-name': 'en0',
  'routing-mark': 0,
  'geox-url': {
    'geo-ip': 'https://mirror.example/geoip.dat',
    mmdb: 'https://mirror.example/geoip.metadb',
    asn: 'https://mirror.example/GeoLite2-ASN.mmdb',
    'geo-site': 'https://mirror.example/geosite.dat',
  },
  'geo-auto-update': true,
  'geo-update-interval': 48,
  'geodata-mode': true,
  'geodata-loader': 'memconservative',
  'geosite-matcher': 'succinct',
  'tcp-concurrent': true,
  'find-process-mode': 'always',
  sniffing: true,
  'global-ua': 'clash.meta/v1.19.9',
  'etag-support': true,
  'keep-alive-idle': 0,
  'keep-alive-interval': 0,
  'disable-keep-alive': false,
};

const shownRows = (groups: ConfigGroup[], config: unknown) =>
  groups.map((group) => [text(group.title), group.rows.map((row) => [text(row.label), rowValue(config, row)])]);

describe('runtime configuration rows', () => {
  it.each([
    {
      view: 'network',
      groups: networkGroups,
      rows: [
        ['基础', [['工作模式', 'global'], ['日志级别', 'warning'], ['混合代理端口', '7890'], ['允许 LAN 接入', '开'], ['IPv6', '关']]],
        ['连接', [['统一延迟', '开'], ['TCP 并发', '开'], ['进程匹配模式', 'always'], ['出站网卡', 'en0']]],
        ['TUN', [['TUN 启用', '开'], ['TUN 设备名', 'utun9']]],
      ],
    },
    {
      view: 'meta',
      groups: metaGroups,
      rows: [
        ['流量嗅探', [['嗅探启用', '开']]],
        [
          'Geo 数据',
          [
            ['Geodata 模式', '开'],
            ['自动更新 Geo', '开'],
            ['更新间隔（小时）', '48'],
            ['GeoIP URL', 'https://mirror.example/geoip.dat'],
            ['GeoSite URL', 'https://mirror.example/geosite.dat'],
            ['MMDB URL', 'https://mirror.example/geoip.metadb'],
            ['ASN URL', 'https://mirror.example/GeoLite2-ASN.mmdb'],
          ],
        ],
      ],
    },
  ])('the $view view shows the engine answer', ({ groups, rows }) => {
    expect(engineAnswer).not.toHaveProperty('dns');
    expect(engineAnswer).not.toHaveProperty('sniffer');
    expect(Object.keys(engineAnswer).sort()).toEqual(ENGINE_KEYS);
    expect(shownRows(groups, engineAnswer)).toEqual(rows);
  });

  it.each([
    { case: 'the mixed listener is off or not yet bound', answer: { 'mixed-port': 0 }, shown: '未监听' },
    { case: 'the mixed listener is on', answer: { 'mixed-port': 7891 }, shown: '7891' },
    { case: 'no answer for the key', answer: {}, shown: '—' },
  ])('mixed port: $case → $shown', ({ answer, shown }) => {
    const row = networkGroups.flatMap((g) => g.rows).find((r) => r.path === 'mixed-port')!;
    expect(rowValue(answer, row)).toBe(shown);
  });

  it('only a port row turns 0 into "not listening"', () => {
    const rows = [...networkGroups, ...metaGroups].flatMap((g) => g.rows);
    expect(rows.filter((row) => row.port).map((row) => row.path)).toEqual(['mixed-port']);
    expect(rowValue({ 'geo-update-interval': 0 }, rows.find((r) => r.path === 'geo-update-interval')!)).toBe('0');
  });

  it.each([
    { source: 'the engine answer', answer: engineAnswer },
    { source: "the browser preview's fake engine", answer: fakeRuntimeConfig },
  ])('every row reads a key that $source has', ({ answer }) => {
    for (const row of [...networkGroups, ...metaGroups].flatMap((g) => g.rows)) {
      expect(valueAt(answer, row.path), row.path).not.toBeUndefined();
    }
  });

  it("the fake engine answers like the real one: flat, with no dns, sniffer or secret", () => {
    expect(Object.keys(fakeRuntimeConfig).sort()).toEqual(ENGINE_KEYS);
    for (const key of ['dns', 'sniffer', 'secret', 'external-controller']) expect(fakeRuntimeConfig).not.toHaveProperty(key);
    expect(fakeRuntimeConfig['mixed-port']).toBe(7890);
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
