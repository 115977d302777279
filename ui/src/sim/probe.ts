import { summarize } from '../boost/stats';
import type { Geo } from '../catalog/games';
import { NODES, isUsable } from '../catalog/nodes';
import type { RouteStats } from '../store/types';
import type { NetSim } from './network';

export const PROBE_SAMPLES = 8;
export const PROBE_GAP_MS = 25;

/**
 * Simulated route probe: the same questions the real one asks, answered by the
 * network model. `dual` names the tunnel's node and the one it duplicates over,
 * while it does: a sample through that node takes the sooner of the two paths, as
 * the real ping inside such a tunnel does.
 */
export function createSimProbe(
  net: NetSim,
  sleep: (ms: number) => Promise<void> = (ms) => new Promise((r) => setTimeout(r, ms)),
  dual: () => { node: string; backup: string } | null = () => null,
) {
  const sample = (route: string, geo: Geo): number | null => {
    if (route === 'direct') return net.direct(geo);
    const node = NODES.find((n) => n.id === route);
    if (!node || !isUsable(node)) return null;
    const d = dual();
    return d?.node === route ? net.viaDual(route, d.backup, geo) : net.viaNode(route, geo);
  };

  return {
    sample: async (route: string, geo: Geo) => {
      const ms = sample(route, geo);
      return { ms, reached: ms !== null };
    },
    /** n samples one after another, PROBE_GAP_MS apart. */
    async measure(route: string, geo: Geo, n = PROBE_SAMPLES): Promise<RouteStats> {
      const values: (number | null)[] = [];
      for (let i = 0; i < n; i++) {
        if (i > 0) await sleep(PROBE_GAP_MS);
        values.push(sample(route, geo));
      }
      return summarize(route, values);
    },
  };
}
