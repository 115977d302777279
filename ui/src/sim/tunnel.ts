import type { TunnelEvent } from '../boost/controller';
import { Emitter, NativeError } from '../native/bridge';
import type { NetSim } from './network';

/** The desktop's reply when dual path was asked for and the backup did not answer. */
export const BACKUP_SILENT = 'Второй узел не ответил — пакеты идут по одному каналу';

export interface PathsReply {
  paths: number;
  note?: string;
}

/**
 * Stand-in for the WireGuard tunnel: it connects to a simulated node and
 * reports the conditions the developer panel switches as events.
 */
export class SimTunnel {
  readonly events = new Emitter();
  node: string | null = null;
  /** The node every packet is duplicated over, while there is one. */
  backup: string | null = null;
  duplicates = 0;
  connectedAt = 0;
  rx = 0;
  tx = 0;

  constructor(private readonly net: NetSim) {}

  on(event: TunnelEvent, cb: (nodeId: string | null) => void): () => void {
    return this.events.on(event, (p) => cb(p as string | null));
  }

  /** `backupSilent`: the developer panel makes the backup's forwarder fail to answer. */
  async connect(nodeId: string, backupId: string | null = null, backupSilent = false): Promise<PathsReply> {
    await new Promise((r) => setTimeout(r, 450));
    if (this.net.conditions.offline) throw new NativeError('Нет подключения', 'offline');
    if (!this.net.isNodeUp(nodeId)) throw new NativeError('Узел не отвечает', 'node_unreachable');
    this.node = nodeId;
    this.connectedAt = Date.now();
    this.rx = this.tx = this.duplicates = 0;
    return this.dual(backupId, backupSilent);
  }

  /** Duplication over `backupId` on, or off without one; a silent backup leaves one path. */
  dual(backupId: string | null, backupSilent = false): PathsReply {
    this.backup = null;
    if (backupId === null || backupId === this.node) return { paths: 1 };
    if (backupSilent || !this.net.isNodeUp(backupId)) return { paths: 1, note: BACKUP_SILENT };
    this.backup = backupId;
    return { paths: 2 };
  }

  disconnect(): void {
    this.node = this.backup = null;
  }

  stats() {
    const up = this.node !== null && this.net.isNodeUp(this.node);
    if (up) {
      this.rx += 40_000 + Math.round(Math.random() * 20_000);
      this.tx += 12_000 + Math.round(Math.random() * 6_000);
    }
    const dual = up && this.backup !== null ? { paths: 2, duplicates: (this.duplicates += 30 + Math.round(Math.random() * 20)) } : {};
    return { up, rxBytes: this.rx, txBytes: this.tx, handshakeAge: up ? 5 : null, gateway: up ? '10.66.0.1' : null, ...dual };
  }

  /** Called by the developer panel after it changed a condition. */
  conditionsChanged(wasOffline: boolean): void {
    const c = this.net.conditions;
    if (c.offline && !wasOffline) this.events.emit('offline', null);
    if (!c.offline && wasOffline) this.events.emit('online', null);
    if (this.node && c.down.includes(this.node)) {
      const id = this.node;
      this.node = this.backup = null;
      this.events.emit('node_down', id);
    }
  }
}
