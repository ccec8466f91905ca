import type { EngineNode } from '@/bridge/types';
import { zhCN } from '@/i18n/zh-CN';
import { text } from '@/i18n';

export const nodeTiers = ['trial', 'free', 'basic', 'premium', 'pro'] as const;
export type NodeTier = (typeof nodeTiers)[number] | 'unknown';

/** One node as the list shows it, merged from the service and the engine. */
export interface NodeRecord {
  /** service server id; null for a node known only to the engine */
  id: number | null;
  name: string;
  kind: string;
  delayMs: number | null;
  flag: string | null;
  region: string | null;
  tier: NodeTier;
  /** this account may not use the node; locked nodes are never listed */
  locked: boolean;
  countryCode: string | null;
  city: string | null;
  loadStatus: unknown;
}

/** Sources are joined on the name, ignoring case and surrounding blanks. */
export const nodeKey = (name: string): string => name.trim().toLowerCase();

const countryCodes = zhCN.nodes.countries;
type CountryCode = keyof typeof countryCodes;

export const regionName = (code: string): string | null =>
  code in countryCodes ? text(`nodes.countries.${code as CountryCode}`) : null;

const REGIONAL_INDICATOR_A = 0x1f1e6;
export const flagOf = (code: string): string =>
  String.fromCodePoint(...[...code].map((letter) => REGIONAL_INDICATOR_A + letter.charCodeAt(0) - 65));

const trimmedText = (value: unknown): string | null =>
  typeof value === 'string' && value.trim() !== '' ? value.trim() : null;
const finiteNumber = (value: unknown): number | null =>
  typeof value === 'number' && Number.isFinite(value) ? value : null;

function countryCode(raw: Record<string, unknown>): string | null {
  const value = raw.country_code ?? raw.countryCode;
  const code = typeof value === 'string' ? value.trim().toUpperCase() : '';
  return /^[A-Z]{2}$/.test(code) ? code : null;
}

function tierOf(value: unknown): NodeTier {
  const tier = typeof value === 'string' ? value.trim().toLowerCase() : '';
  return (nodeTiers as readonly string[]).includes(tier) ? (tier as NodeTier) : 'unknown';
}

/** A server of "/user/server/list" or "/user/server/fetch"; locked until a usable list says otherwise. */
export function fromServer(raw: Record<string, unknown>): NodeRecord {
  const code = countryCode(raw);
  const city = trimmedText(raw.city);
  return {
    id: finiteNumber(raw.id),
    name: typeof raw.name === 'string' ? raw.name : '',
    kind: trimmedText(raw.type) ?? 'server',
    delayMs: finiteNumber(raw.avg_latency_ms),
    flag: code === null ? null : flagOf(code),
    region: (code === null ? null : regionName(code)) ?? city,
    tier: tierOf(raw.tier),
    locked: true,
    countryCode: code,
    city,
    loadStatus: raw.load_status ?? raw.loadStatus ?? null,
  };
}

/** The servers of a service answer: its `data` when that is an array. */
export function serversOf(body: unknown): NodeRecord[] {
  const data = (body as { data?: unknown } | null)?.data;
  if (!Array.isArray(data)) return [];
  return data
    .filter((row): row is Record<string, unknown> => row !== null && typeof row === 'object')
    .map(fromServer);
}

export function fromEngine(node: EngineNode): NodeRecord {
  return {
    id: null,
    name: node.name,
    kind: node.kind,
    delayMs: finiteNumber(node.delayMs),
    flag: node.flag ?? null,
    region: node.region ?? null,
    tier: 'unknown',
    locked: false,
    countryCode: null,
    city: null,
    loadStatus: null,
  };
}

export const unlocked = (node: NodeRecord): NodeRecord => ({ ...node, locked: false });

/**
 * One record for a node both sources know: the connectable source's name,
 * kind and delay over the describing source's identity and place.
 */
function overlay(base: NodeRecord, top: NodeRecord): NodeRecord {
  return {
    id: base.id ?? top.id,
    name: top.name,
    kind: top.kind || base.kind,
    delayMs: top.delayMs ?? base.delayMs,
    flag: base.flag ?? top.flag,
    region: base.region ?? top.region,
    tier: base.tier !== 'unknown' ? base.tier : top.tier,
    locked: false,
    countryCode: base.countryCode ?? top.countryCode,
    city: base.city ?? top.city,
    loadStatus: base.loadStatus ?? top.loadStatus,
  };
}

function byKey(nodes: readonly NodeRecord[]): Map<string, NodeRecord> {
  const map = new Map<string, NodeRecord>();
  for (const node of nodes) if (!map.has(nodeKey(node.name))) map.set(nodeKey(node.name), node);
  return map;
}

/**
 * The catalogue in its order, each node unlocked when the usable list names
 * it; usable nodes the catalogue lacks follow. Without a usable list every
 * catalogue node is locked.
 */
export function mergeCatalogue(catalogue: readonly NodeRecord[], usable: readonly NodeRecord[] | null): NodeRecord[] {
  const usableByKey = byKey(usable ?? []);
  const catalogueKeys = new Set(catalogue.map((node) => nodeKey(node.name)));
  const merged = catalogue.map((node) => {
    const match = usableByKey.get(nodeKey(node.name));
    return match ? overlay(node, match) : { ...node, locked: true };
  });
  const extra = (usable ?? []).filter((node) => !catalogueKeys.has(nodeKey(node.name))).map(unlocked);
  return [...merged, ...extra];
}

/** The service's usable servers, each merged with the engine node of the same name; engine-only nodes are dropped. */
export function mergeConnectable(service: readonly NodeRecord[], engine: readonly NodeRecord[] | null): NodeRecord[] {
  const engineByKey = byKey(engine ?? []);
  return service.map((node) => {
    const match = engineByKey.get(nodeKey(node.name));
    return match ? overlay(node, match) : unlocked(node);
  });
}
