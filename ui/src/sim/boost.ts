import type { ConnectResult, DualResult, RouteProbe, TunnelAdapter, TunnelEvent } from '../boost/controller';
import { isUsable, type RelayNode } from '../catalog/nodes';
import { errorKind, errorText } from '../native/bridge';
import { simProbe, world } from './world';

/** The simulated tunnel and probe behind the same controller the desktop uses. */
export function simAdapters(): { tunnel: TunnelAdapter; probe: RouteProbe } {
  const tunnel: TunnelAdapter = {
    async connect(node: RelayNode, backup?: RelayNode | null): Promise<ConnectResult> {
      if (!isUsable(node)) return { ok: false, kind: 'node_unreachable', error: '' };
      // A failure the developer panel sets for tunnel_connect plays the desktop's command;
      // one set for tunnel_dual leaves a connect with a backup on one path.
      const forced = world.failures.value.tunnel_connect;
      if (forced) return { ok: false, kind: forced.kind, error: forced.text };
      try {
        const usable = backup && isUsable(backup) ? backup.id : null;
        return { ok: true, ...(await world.tunnel.connect(node.id, usable, world.failures.value.tunnel_dual !== undefined)) };
      } catch (e) {
        return { ok: false, kind: errorKind(e), error: errorText(e) };
      }
    },
    async setDual(_node: RelayNode, backup: RelayNode | null): Promise<DualResult> {
      const forced = world.failures.value.tunnel_dual;
      if (forced) return { ok: false, kind: forced.kind, error: forced.text };
      return { ok: true, ...world.tunnel.dual(backup && isUsable(backup) ? backup.id : null) };
    },
    async disconnect() {
      world.tunnel.disconnect();
    },
    setGroups: () => {},
    current: () => world.tunnel.node,
    isUp: async () => world.tunnel.node !== null,
    on: (event: TunnelEvent, cb) => world.tunnel.on(event, cb),
  };
  return { tunnel, probe: simProbe };
}
