import { signal } from '@preact/signals';
import type { ErrorKind, UpdateInfo } from '../native/bridge';
import { NetSim, type NetConditions } from './network';
import { createSimProbe } from './probe';
import { SimTunnel } from './tunnel';

/** Everything simulated, in one place, for the bridge and the developer panel. */
export const world = {
  net: new NetSim(7),
  tunnel: null as unknown as SimTunnel,
  /** What the simulated updater offers next; null means up to date. */
  offer: signal<UpdateInfo | null>(null),
  /** Detector result and delay. */
  detectIds: signal<string[]>(['lol', 'val']),
  /** Sign-in in the "browser": how long it takes and whether the player cancels. */
  cancelSignIn: signal(false),
  /** Mirrors of what the page asked the shell to do, for the panel. */
  tray: signal(''),
  hideOnClose: signal<boolean | null>(null),
  autostart: signal<boolean | null>(null),
  overlayPlace: signal<{ corner: number; visible: boolean } | null>(null),
  nodeTokens: signal<Record<string, string>>({}),
  conditions: signal<NetConditions>({ offline: false, down: [], directExtra: 0, loss: 0 }),
  /** Commands the developer panel makes fail, with the text and kind they fail with. */
  failures: signal<Record<string, { text: string; kind: ErrorKind }>>({}),
};
world.tunnel = new SimTunnel(world.net);

/** The route probe the boost controller uses in simulated mode. */
export const simProbe = createSimProbe(world.net, undefined, () => {
  const { node, backup } = world.tunnel;
  return node !== null && backup !== null ? { node, backup } : null;
});

export function setConditions(next: Partial<NetConditions>): void {
  const wasOffline = world.net.conditions.offline;
  world.net.conditions = { ...world.net.conditions, ...next };
  world.conditions.value = world.net.conditions;
  world.tunnel.conditionsChanged(wasOffline);
}
