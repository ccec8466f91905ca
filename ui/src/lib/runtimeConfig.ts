import type { MessageKey } from '@/i18n';
import { text } from '@/i18n';

/** The one way the read-only runtime views show a configuration value. */
export function displayValue(value: unknown): string {
  if (value === undefined || value === null || value === '') return text('common.dash');
  if (typeof value === 'boolean') return value ? text('common.on') : text('common.off');
  if (typeof value === 'number') return String(value);
  if (typeof value === 'string') return value;
  if (Array.isArray(value)) return value.length === 0 ? text('common.dash') : value.map(displayValue).join(', ');
  return JSON.stringify(value);
}

/** The value at a dotted key path ("dns.enable"); undefined when any step is missing. */
export function valueAt(config: unknown, path: string): unknown {
  let node: unknown = config;
  for (const key of path.split('.')) {
    if (node === null || typeof node !== 'object' || Array.isArray(node)) return undefined;
    node = (node as Record<string, unknown>)[key];
  }
  return node;
}

export interface ConfigRow {
  label: MessageKey;
  /** dotted key path inside the engine's configuration */
  path: string;
}

export interface ConfigGroup {
  title: MessageKey;
  rows: ConfigRow[];
}

export const networkGroups: ConfigGroup[] = [
  {
    title: 'advanced.group_basic',
    rows: [
      { label: 'advanced.work_mode', path: 'mode' },
      { label: 'advanced.log_level', path: 'log-level' },
      { label: 'advanced.mixed_port', path: 'mixed-port' },
      { label: 'advanced.allow_lan', path: 'allow-lan' },
      { label: 'advanced.ipv6', path: 'ipv6' },
    ],
  },
  {
    title: 'advanced.group_dns',
    rows: [
      { label: 'advanced.dns_enable', path: 'dns.enable' },
      { label: 'advanced.dns_mode', path: 'dns.enhanced-mode' },
      { label: 'advanced.dns_listen', path: 'dns.listen' },
    ],
  },
  {
    title: 'advanced.group_tun',
    rows: [
      { label: 'advanced.tun_enable', path: 'tun.enable' },
      { label: 'advanced.tun_device', path: 'tun.device' },
    ],
  },
];

export const metaGroups: ConfigGroup[] = [
  {
    title: 'advanced.group_sniffer',
    rows: [
      { label: 'advanced.sniffer_enable', path: 'sniffer.enable' },
      { label: 'advanced.override_destination', path: 'sniffer.override-destination' },
    ],
  },
  {
    title: 'advanced.group_geo',
    rows: [
      { label: 'advanced.geodata_mode', path: 'geodata-mode' },
      { label: 'advanced.geo_auto_update', path: 'geo-auto-update' },
      { label: 'advanced.geo_update_interval', path: 'geo-update-interval' },
      { label: 'advanced.geoip', path: 'geox-url.geoip' },
      { label: 'advanced.geosite', path: 'geox-url.geosite' },
      { label: 'advanced.mmdb', path: 'geox-url.mmdb' },
      { label: 'advanced.asn', path: 'geox-url.asn' },
    ],
  },
];
