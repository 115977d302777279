import type { Geo } from '../catalog/games';
import { NODES, type RelayNode } from '../catalog/nodes';

/**
 * Reference addresses for the direct ping per game location; a location without
 * its own uses the one of "ams". The offline check pings `ONLINE_PROBE`.
 */
export const DIRECT_TARGETS: Readonly<Partial<Record<Geo, string>>> = { ams: '193.0.14.129', fra: '80.81.192.3' };
export const ONLINE_PROBE = '1.1.1.1';

/** What the desktop shell hands the page before it starts (`window.__tk_config`). */
export interface PageConfig {
  [key: string]: unknown;
  os?: unknown;
  nodes?: unknown;
  directTargets?: unknown;
  onlineProbe?: unknown;
}

declare global {
  interface Window {
    __tk_config?: PageConfig;
  }
}

const IPV4 = /^(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)(\.(25[0-5]|2[0-4]\d|1\d\d|[1-9]?\d)){3}$/;
const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/**
 * The shell hands the parsed `TRELK_NODES` file over as `nodes`: either the list
 * itself or an object that also names the direct targets and the online probe.
 * Members at the top level win over those in the file.
 */
function pageConfig(): PageConfig {
  const c = (globalThis as { __tk_config?: unknown }).__tk_config;
  return flatten(isObj(c) ? c : {});
}

export function flatten(c: PageConfig): PageConfig {
  if (!isObj(c.nodes)) return c;
  const file = c.nodes;
  return { nodes: file.nodes, directTargets: c.directTargets ?? file.directTargets, onlineProbe: c.onlineProbe ?? file.onlineProbe };
}

/** One catalogue entry from configuration; entries without an id or endpoint are dropped. */
function parseNode(v: unknown): RelayNode | null {
  if (!isObj(v)) return null;
  const id = str(v.id);
  const endpoint = str(v.endpoint);
  if (!id || !endpoint) return null;
  return {
    id,
    code: str(v.code) ?? id.toUpperCase(),
    city: str(v.city) ?? id,
    country: str(v.country) ?? '',
    endpoint,
    publicKey: str(v.publicKey),
    subnet: str(v.subnet),
    ...(str(v.agent) ? { agent: str(v.agent)! } : {}),
    load: typeof v.load === 'number' && Number.isFinite(v.load) ? v.load : 0,
    online: v.online !== false,
  };
}

/** The node catalogue: the configured one when the shell gives one, else the built-in list. */
export function catalogueNodes(config: PageConfig = pageConfig()): RelayNode[] {
  const raw = flatten(config).nodes;
  if (Array.isArray(raw)) {
    const nodes = raw.map(parseNode).filter((n): n is RelayNode => n !== null);
    if (nodes.length) return nodes;
  }
  return NODES.map((n) => ({ ...n }));
}

/** Direct reference address for a location. */
export function directTarget(geo: Geo, config: PageConfig = pageConfig()): string {
  const c = flatten(config);
  const over = isObj(c.directTargets) ? c.directTargets : {};
  const pick = (g: string) => (typeof over[g] === 'string' && IPV4.test(over[g] as string) ? (over[g] as string) : null);
  return pick(geo) ?? DIRECT_TARGETS[geo] ?? pick('ams') ?? DIRECT_TARGETS.ams!;
}

/** Address whose answer tells "the node is down" from "the machine is offline". */
export function onlineProbe(config: PageConfig = pageConfig()): string {
  const p = flatten(config).onlineProbe;
  return typeof p === 'string' && IPV4.test(p) ? p : ONLINE_PROBE;
}
