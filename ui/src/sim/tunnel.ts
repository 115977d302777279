import type { TunnelEvent } from '../boost/controller';
import { Emitter, NativeError } from '../native/bridge';
import type { NetSim } from './network';


/**
 * Stand-in for the WireGuard tunnel: it connects to a simulated node and
 * reports the conditions the developer panel switches as events.
 */
export class SimTunnel {
  readonly events = new Emitter();
  node: string | null = null;
  connectedAt = 0;
  rx = 0;
  tx = 0;

  constructor(private readonly net: NetSim) {}

  on(event: TunnelEvent, cb: (nodeId: string | null) => void): () => void {
    return this.events.on(event, (p) => cb(p as string | null));
  }

  async connect(nodeId: string): Promise<void> {
    await new Promise((r) => setTimeout(r, 450));
    if (this.net.conditions.offline) throw new NativeError('Нет подключения', 'offline');
    if (!this.net.isNodeUp(nodeId)) throw new NativeError('Узел не отвечает', 'node_unreachable');
    this.node = nodeId;
    this.connectedAt = Date.now();
    this.rx = this.tx = 0;
  }

  disconnect(): void {
    this.node = null;
  }

  stats() {
    const up = this.node !== null && this.net.isNodeUp(this.node);
    if (up) {
      this.rx += 40_000 + Math.round(Math.random() * 20_000);
      this.tx += 12_000 + Math.round(Math.random() * 6_000);
    }
    return { up, rxBytes: this.rx, txBytes: this.tx, handshakeAge: up ? 5 : null, gateway: up ? '10.66.0.1' : null };
  }

  /** Called by the developer panel after it changed a condition. */
  conditionsChanged(wasOffline: boolean): void {
    const c = this.net.conditions;
    if (c.offline && !wasOffline) this.events.emit('offline', null);
    if (!c.offline && wasOffline) this.events.emit('online', null);
    if (this.node && c.down.includes(this.node)) {
      const id = this.node;
      this.node = null;
      this.events.emit('node_down', id);
    }
  }
}
