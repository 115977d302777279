import { summarize } from './stats';
import type { Geo } from '../catalog/games';
import type { RelayNode } from '../catalog/nodes';
import { Emitter, errorKind, errorText } from '../native/bridge';
import type { RouteStats } from '../store/types';
import { LOST, type Clock, type ConnectResult, type DualResult, type RouteProbe, type RouteSample, type TunnelAdapter, type TunnelEvent } from './controller';

export const HEALTH_MS = 5000;
export const LEARN_MS = 3000;
export const NO_HANDSHAKE_MS = 15_000;
export const HANDSHAKE_MAX_S = 180;
export const PROBE_CACHE_MS = 20_000;

type Invoke = <T>(cmd: string, args: Record<string, unknown>) => Promise<T>;

interface StatsReply {
  up?: unknown;
  handshakeAge?: unknown;
}

export interface NativeTunnelDeps {
  invoke: Invoke;
  clock: Clock;
  /** Address pinged after a connect failure of no known kind, to tell a dead node from a dead network. */
  onlineProbe(): string;
  /** A line for the log: a poll that stalls or fails, said once until it recovers. */
  report(line: string): void;
}

/** The backup's members of a command's arguments; none without a backup that can be reached. */
const backupArgs = (backup: RelayNode | null | undefined) => (backup?.agent ? { backupNodeId: backup.id, backupAgent: backup.agent } : {});

/** The paths a connect or a switch of dual path left the tunnel on; an older shell answers null: one. */
function pathsOf(reply: unknown): { ok: true; paths: number; note?: string } {
  const r = reply !== null && typeof reply === 'object' ? (reply as { paths?: unknown; note?: unknown }) : {};
  const paths = r.paths === 2 ? 2 : 1;
  return typeof r.note === 'string' && r.note ? { ok: true, paths, note: r.note } : { ok: true, paths };
}

const hostOf = (endpoint: string) => endpoint.replace(/:\d+$/, '').replace(/^\[(.*)\]$/, '$1');

/** The node's own address inside the tunnel: its subnet's network address with the last 0 made 1. */
export function tunnelAddress(subnet: string | null): string | null {
  const m = subnet?.match(/^(\d+\.\d+\.\d+\.)0(\/\d+)?$/);
  return m ? `${m[1]}1` : null;
}

/**
 * A command repeated on a timer with at most one call in flight: against a stalled
 * service a new call per period would only queue behind the old one and fill the
 * native worker pool. A round that finds the last call still out is skipped, and a
 * stall or a failure is reported once until a call succeeds again.
 */
export class Poll {
  private busy = false;
  private told = false;

  constructor(
    private readonly name: string,
    private readonly run: () => Promise<void>,
    private readonly report: (line: string) => void,
  ) {}

  fire(): void {
    if (this.busy) return this.tell('has not answered within its period; skipping until it does');
    this.busy = true;
    this.run().then(
      () => {
        this.busy = false;
        this.told = false;
      },
      (e: unknown) => {
        this.busy = false;
        this.tell(`failed (${errorKind(e)}): ${errorText(e) || String(e)}`);
      },
    );
  }

  private tell(what: string): void {
    if (this.told) return;
    this.told = true;
    this.report(`${this.name} ${what}`);
  }
}

/** The tunnel over the desktop's commands, with its health watch and learning loop. */
export class NativeTunnel implements TunnelAdapter {
  private readonly events = new Emitter();
  private node: RelayNode | null = null;
  private groups: string[] = ['riot', 'discord'];
  private stopWatch: (() => void) | null = null;
  private stopLearn: (() => void) | null = null;
  learned = 0;
  lastError = '';
  private leftover: Promise<void> = Promise.resolve();

  constructor(private readonly d: NativeTunnelDeps) {}

  /**
   * A fresh page owns no tunnel, yet one may be up: the service keeps the tunnel of
   * a desktop that was killed, or of a page whose process crashed and was loaded
   * again, and the game's traffic would go on through a relay the screen no longer
   * shows. It is taken down once at start; a connect waits for that first.
   */
  dropLeftover(): Promise<void> {
    this.leftover = this.d.invoke('tunnel_disconnect', {}).then(
      () => {},
      () => {},
    );
    return this.leftover;
  }

  on(event: TunnelEvent, cb: (nodeId: string | null) => void): () => void {
    return this.events.on(event, (p) => cb(p as string | null));
  }

  setGroups(groups: readonly string[]): void {
    this.groups = [...groups];
  }

  current(): string | null {
    return this.node?.id ?? null;
  }

  async connect(node: RelayNode, backup?: RelayNode | null): Promise<ConnectResult> {
    if (!node.agent || !node.publicKey) return { ok: false, kind: 'node_unreachable', error: '' };
    await this.leftover;
    let reply: unknown;
    try {
      reply = await this.d.invoke('tunnel_connect', { nodeId: node.id, agent: node.agent, groups: this.groups, ...backupArgs(backup) });
    } catch (e) {
      const error = errorText(e);
      this.lastError = error;
      let kind = errorKind(e);
      // A failure the native side did not classify (an older shell) still has to
      // tell a dead node from a dead network; a classified one already says which.
      if (kind === 'other') {
        const reply = await this.d.invoke<unknown>('net_ping', { target: this.d.onlineProbe(), physical: true }).catch(() => null);
        if (typeof reply !== 'number') kind = 'offline';
      }
      return { ok: false, kind, error };
    }
    this.forget();
    this.node = node;
    this.watch(node);
    return pathsOf(reply);
  }

  async setDual(node: RelayNode, backup: RelayNode | null): Promise<DualResult> {
    try {
      return pathsOf(await this.d.invoke('tunnel_dual', { nodeId: node.id, agent: node.agent, ...backupArgs(backup) }));
    } catch (e) {
      return { ok: false, kind: errorKind(e), error: errorText(e) };
    }
  }

  private watch(node: RelayNode): void {
    const since = this.d.clock.now();
    // A call that fails after its node was left behind is no news.
    const ask = <T,>(cmd: string, args: Record<string, unknown>) =>
      this.d.invoke<T>(cmd, args).catch((e: unknown) => {
        if (this.node === node) throw e;
        return null;
      });
    const learn = new Poll(
      'tunnel_learn',
      async () => {
        const n = await ask<unknown>('tunnel_learn', { nodeId: node.id, agent: node.agent });
        if (this.node === node && typeof n === 'number' && Number.isFinite(n)) this.learned += n;
      },
      this.d.report,
    );
    const stats = new Poll(
      'tunnel_stats',
      async () => {
        const s = await ask<StatsReply | null>('tunnel_stats', {});
        if (this.node !== node || !s || typeof s !== 'object') return;
        const age = typeof s.handshakeAge === 'number' ? s.handshakeAge : null;
        // Down with the relay answering is our side (the service restarted): the controller
        // connects the same node again. Handshakes that stop are the relay's: it fails over.
        // Its own samples usually see a dead relay long before the handshake ages out.
        const event = s.up === false ? 'tunnel_down' : (age === null && this.d.clock.now() - since > NO_HANDSHAKE_MS) || (age !== null && age > HANDSHAKE_MAX_S) ? 'node_down' : null;
        if (!event) return;
        this.forget();
        this.events.emit(event, node.id);
      },
      this.d.report,
    );
    learn.fire();
    this.stopLearn = this.d.clock.every(LEARN_MS, () => this.node === node && learn.fire());
    this.stopWatch = this.d.clock.every(HEALTH_MS, () => stats.fire());
  }

  private forget(): void {
    this.stopWatch?.();
    this.stopLearn?.();
    this.stopWatch = this.stopLearn = null;
    this.node = null;
  }

  async isUp(): Promise<boolean | null> {
    if (!this.node) return false;
    const s = await this.d.invoke<StatsReply | null>('tunnel_stats', {}).catch(() => null);
    return s && typeof s === 'object' && typeof s.up === 'boolean' ? s.up : null;
  }

  async disconnect(): Promise<void> {
    this.forget();
    await this.d.invoke('tunnel_disconnect', {}).catch(() => {});
  }
}

export interface NativeProbeDeps {
  invoke: Invoke;
  clock: Clock;
  nodes(): readonly RelayNode[];
  /** The node the tunnel is up to, pinged inside the tunnel. */
  current(): string | null;
  directTarget(geo: Geo): string;
}

/** Route samples over `net_ping` and the node agent's own probe. */
export function createNativeProbe(d: NativeProbeDeps): RouteProbe {
  const cache = new Map<string, { at: number; value: number | null }>();
  // One node_probe per node in flight: a silent agent takes the native time-out to
  // answer, and the ticks, a measurement and the warm probe all ask meanwhile.
  const asking = new Map<string, Promise<number | null>>();
  const ping = (target: string, physical: boolean) =>
    d.invoke<unknown>('net_ping', { target, physical }).then(
      (v) => (typeof v === 'number' && Number.isFinite(v) ? v : null),
      () => null,
    );

  /**
   * The agent's ping to the game, kept 20 s. Once it is older the last value still
   * answers while a fresh one is asked for: a sample must not wait out a silent
   * agent's time-out, or a relay that carries the game fine would look dead.
   */
  const nodeProbe = (node: RelayNode): Promise<number | null> => {
    const hit = cache.get(node.id);
    if (hit && d.clock.now() - hit.at < PROBE_CACHE_MS) return Promise.resolve(hit.value);
    let pending = asking.get(node.id);
    if (!pending) {
      pending = d.invoke<unknown>('node_probe', { nodeId: node.id, agent: node.agent }).then(
        (v) => {
          const value = typeof v === 'number' && Number.isFinite(v) ? v : null;
          cache.set(node.id, { at: d.clock.now(), value });
          asking.delete(node.id);
          return value;
        },
        () => {
          cache.set(node.id, { at: d.clock.now(), value: null });
          asking.delete(node.id);
          return null;
        },
      );
      asking.set(node.id, pending);
    }
    return hit ? Promise.resolve(hit.value) : pending;
  };

  const sample = async (route: string, geo: Geo): Promise<RouteSample> => {
    if (route === 'direct') {
      const ms = await ping(d.directTarget(geo), true);
      return { ms, reached: ms !== null };
    }
    const node = d.nodes().find((n) => n.id === route);
    if (!node?.agent) return LOST;
    const inTunnel = d.current() === node.id ? tunnelAddress(node.subnet) : null;
    const agent = nodeProbe(node);
    const a = await (inTunnel ? ping(inTunnel, false) : ping(hostOf(node.endpoint), true));
    // A silent relay is known from the ping alone; the agent's answer (maybe its time-out) is not awaited.
    if (a === null) return LOST;
    const b = await agent;
    return { ms: b === null ? null : Math.round(a + b), reached: true };
  };

  return {
    sample,
    async measure(route: string, geo: Geo, n: number): Promise<RouteStats> {
      const values: (number | null)[] = [];
      for (let i = 0; i < n; i++) values.push((await sample(route, geo)).ms);
      return summarize(route, values);
    },
  };
}
