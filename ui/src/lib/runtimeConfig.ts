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

/** The value at a dotted key path ("geox-url.mmdb"); undefined when any step is missing. */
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
  /**
   * dotted key path inside the engine's `GET /configs` answer. That answer is
   * one flat object of the running general settings: it has no `dns` and no
   * `sniffer` section (only the boolean `sniffing`), so a row may only read a
   * key the engine really returns.
   */
  path: string;
  /** a listening port: the engine reports 0 for a listener that is off, not yet bound or failed to bind */
  port?: boolean;
}

export interface ConfigGroup {
  title: MessageKey;
  rows: ConfigRow[];
}

/** What one row shows for the engine's answer. */
export function rowValue(config: unknown, row: ConfigRow): string {
  const value = valueAt(config, row.path);
  if (row.port === true && value === 0) return text('advanced.port_closed');
  return displayValue(value);
}

export const networkGroups: ConfigGroup[] = [
  {
    title: 'advanced.group_basic',
    rows: [
      { label: 'advanced.work_mode', path: 'mode' },
      { label: 'advanced.log_level', path: 'log-level' },
      { label: 'advanced.mixed_port', path: 'mixed-port', port: true },
      { label: 'advanced.allow_lan', path: 'allow-lan' },
      { label: 'advanced.ipv6', path: 'ipv6' },
    ],
  },
  {
    title: 'advanced.group_connection',
    rows: [
      { label: 'advanced.unified_delay', path: 'unified-delay' },
      { label: 'advanced.tcp_concurrent', path: 'tcp-concurrent' },
      { label: 'advanced.find_process_mode', path: 'find-process-mode' },
      { label: 'advanced.interface_name', path: 'interface-name' },
    ],
  },
  {
    title: 'advanced.group_tun',
    rows: [
      // `tun` is the running TUN listener's settings; `enable` and `device` are always in it.
      { label: 'advanced.tun_enable', path: 'tun.enable' },
      { label: 'advanced.tun_device', path: 'tun.device' },
    ],
  },
];

export const metaGroups: ConfigGroup[] = [
  {
    title: 'advanced.group_sniffer',
    rows: [{ label: 'advanced.sniffer_enable', path: 'sniffing' }],
  },
  {
    title: 'advanced.group_geo',
    rows: [
      { label: 'advanced.geodata_mode', path: 'geodata-mode' },
      { label: 'advanced.geo_auto_update', path: 'geo-auto-update' },
      { label: 'advanced.geo_update_interval', path: 'geo-update-interval' },
      // The answer spells these `geo-ip` / `geo-site`, unlike the profile's `geoip` / `geosite`.
      { label: 'advanced.geoip', path: 'geox-url.geo-ip' },
      { label: 'advanced.geosite', path: 'geox-url.geo-site' },
      { label: 'advanced.mmdb', path: 'geox-url.mmdb' },
      { label: 'advanced.asn', path: 'geox-url.asn' },
    ],
  },
];
