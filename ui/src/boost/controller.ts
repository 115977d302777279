import { gameById, type Geo } from '../catalog/games';
import type { RelayNode } from '../catalog/nodes';
import { t } from '../i18n';
import { initialBoost, type BoostState, type NoticeKind, type PingSample, type RouteStats, type SessionRecord } from '../store/types';

export const DIRECT_MARGIN_MS = 3;
export const SPIKE_MS = 25;
export const REMEASURE_TICKS = 10;
export const TICK_MS = 1000;
export const SAMPLES_KEPT = 60;
export const MEASURE_SAMPLES = 8;
export const NOTE_HOLD_MS = 8000;

export type ConnectResult = { ok: true } | { ok: false; offline: boolean; error: string };
export type TunnelEvent = 'node_down' | 'offline' | 'online';

/** The tunnel as the controller sees it; the desktop and the simulator each provide one. */
export interface TunnelAdapter {
  connect(node: RelayNode): Promise<ConnectResult>;
  disconnect(): Promise<void>;
  setGroups(groups: readonly string[]): void;
  current(): string | null;
  on(event: TunnelEvent, cb: (nodeId: string | null) => void): () => void;
}

/** One ping over a route ("direct" or a node id) to a game location. */
export interface RouteProbe {
  sample(route: string, geo: Geo): Promise<number | null>;
  measure(route: string, geo: Geo, n: number): Promise<RouteStats>;
}

export interface Clock {
  now(): number;
  every(ms: number, fn: () => void): () => void;
  after(ms: number, fn: () => void): () => void;
}

export const realClock: Clock = {
  now: () => Date.now(),
  every(ms, fn) {
    const h = setInterval(fn, ms);
    return () => clearInterval(h);
  },
  after(ms, fn) {
    const h = setTimeout(fn, ms);
    return () => clearTimeout(h);
  },
};

export interface BoostOptions {
  autoNode: boolean;
  preferredNode: string;
  dualPath: boolean;
}

export interface ControllerDeps {
  tunnel: TunnelAdapter;
  probe: RouteProbe;
  clock: Clock;
  /** n random hexadecimal digits. */
  randomHex(n: number): string;
  nodes(): readonly RelayNode[];
  publish(state: BoostState): void;
  notify(kind: NoticeKind, title: string, text: string): void;
  record(run: SessionRecord): void;
}

const code = (nodes: readonly RelayNode[], id: string | null) => nodes.find((n) => n.id === id)?.code ?? (id ?? '').toUpperCase();

/** Location a game's region is served from. */
export function geoOf(gameId: string, regionId: string | null): Geo {
  const g = gameById(gameId);
  return (g.regions.find((r) => r.id === regionId) ?? g.regions[0]).geo;
}

/**
 * The node to use: among the measured online nodes that answered, the preferred
 * one when automatic choice is off, else the lowest average (ties: list order).
 */
export function chooseNode(measurements: readonly RouteStats[], nodes: readonly RelayNode[], opts: BoostOptions, exclude?: string): string | null {
  const candidates = nodes.filter((n) => n.online && n.id !== exclude && measurements.some((m) => m.nodeId === n.id && m.avg !== null));
  if (candidates.length === 0) return null;
  if (!opts.autoNode && candidates.some((n) => n.id === opts.preferredNode)) return opts.preferredNode;
  const avg = (id: string) => measurements.find((m) => m.nodeId === id)!.avg!;
  let best = candidates[0];
  for (const n of candidates) if (avg(n.id) < avg(best.id)) best = n;
  return best.id;
}

/**
 * The boost state machine. Every asynchronous step remembers the operation
 * number it started under and drops its result once that number has moved on,
 * which is what makes "Отмена" and quick repeated clicks safe.
 */
export class BoostController {
  private state: BoostState = initialBoost();
  private opts: BoostOptions = { autoNode: true, preferredNode: '', dualPath: false };
  private op = 0;
  private stopTicker: (() => void) | null = null;
  private ticking = false;
  private ticks = 0;
  private totals = { boost: 0, boostN: 0, direct: 0, directN: 0, spikes: 0 };
  private lastNode: string | null = null;
  private readonly unsub: (() => void)[] = [];

  constructor(private readonly d: ControllerDeps) {
    this.unsub.push(
      d.tunnel.on('node_down', (id) => this.onNodeDown(id)),
      d.tunnel.on('offline', () => this.onOffline()),
      d.tunnel.on('online', () => void this.onOnline()),
    );
  }

  get value(): BoostState {
    return this.state;
  }

  isActive(): boolean {
    return this.state.phase !== 'idle';
  }

  setOptions(o: BoostOptions): void {
    this.opts = { ...o };
  }

  options(): BoostOptions {
    return this.opts;
  }

  dispose(): void {
    this.unsub.forEach((u) => u());
    this.stopTicker?.();
  }

  private set(patch: Partial<BoostState>): void {
    this.state = { ...this.state, ...patch };
    this.d.publish(this.state);
  }

  private geo(): Geo {
    return geoOf(this.state.gameId ?? '', this.state.regionId);
  }

  private onlineNodes(): RelayNode[] {
    return this.d.nodes().filter((n) => n.online);
  }

  private code(id: string | null): string {
    return code(this.d.nodes(), id);
  }

  /** "direct" and every online node at once, n samples each. */
  async measureAll(geo: Geo, n = MEASURE_SAMPLES): Promise<RouteStats[]> {
    const routes = ['direct', ...this.onlineNodes().map((x) => x.id)];
    return Promise.all(routes.map((r) => this.d.probe.measure(r, geo, n)));
  }

  async start(gameId: string, o: BoostOptions & { regionId: string | null }): Promise<void> {
    if (this.state.phase !== 'idle') return;
    const my = ++this.op;
    this.opts = { autoNode: o.autoNode, preferredNode: o.preferredNode, dualPath: o.dualPath };
    this.totals = { boost: 0, boostN: 0, direct: 0, directN: 0, spikes: 0 };
    this.ticks = 0;
    this.lastNode = null;
    const regionId = o.regionId ?? gameById(gameId).regions[0].id;
    this.state = { ...initialBoost(), phase: 'measuring', gameId, regionId, note: t('Меряем маршруты до сервера игры') };
    this.d.publish(this.state);

    const m = await this.measureAll(this.geo());
    if (my !== this.op) return;
    this.set({ measurements: m });
    const direct = m.find((x) => x.nodeId === 'direct')?.avg ?? null;
    const anyNode = m.some((x) => x.nodeId !== 'direct' && x.avg !== null);
    if (direct === null && !anyNode) {
      this.set({ phase: 'offline', note: t('Нет подключения к интернету') });
      this.startTicker();
      return;
    }
    const chosen = chooseNode(m, this.d.nodes(), this.opts);
    if (!chosen) {
      this.set({ phase: 'node_down', note: t('Ни один узел не отвечает') });
      this.startTicker();
      return;
    }
    const nodeAvg = m.find((x) => x.nodeId === chosen)!.avg!;
    if (this.opts.autoNode && direct !== null && nodeAvg > direct - DIRECT_MARGIN_MS) {
      this.set({ phase: 'direct_faster', nodeId: null, note: t('Напрямую сейчас быстрее ({0} против {1} мс)', [Math.round(direct), Math.round(nodeAvg)]) });
      this.startTicker();
      return;
    }
    await this.connectTo(chosen, 'connecting', my);
  }

  private async connectTo(nodeId: string, phase: 'connecting' | 'switching', my: number, note?: string): Promise<void> {
    const c = this.code(nodeId);
    this.set({ phase, nodeId, note: note ?? (phase === 'switching' ? t('Переключаемся на {0}', [c]) : t('Подключаемся к {0}', [c])) });
    const node = this.d.nodes().find((n) => n.id === nodeId);
    const r: ConnectResult = node ? await this.d.tunnel.connect(node) : { ok: false, offline: false, error: '' };
    if (my !== this.op) {
      // A connect that finishes after "Отмена" must not leave a tunnel behind.
      if (r.ok && this.state.phase === 'idle') void this.d.tunnel.disconnect();
      return;
    }
    if (!r.ok) {
      if (r.offline) {
        this.set({ phase: 'offline', note: t('Нет подключения к интернету') });
        this.startTicker();
      } else {
        await this.failover(nodeId, my);
      }
      return;
    }
    const boostedNote = t('Ускорено через {0}', [c]);
    this.set({ phase: 'boosted', nodeId, startedAt: this.state.startedAt ?? this.d.clock.now(), note: note ?? boostedNote });
    this.startTicker();
    if (note !== undefined) {
      this.d.clock.after(NOTE_HOLD_MS, () => {
        if (my === this.op && this.state.phase === 'boosted') this.set({ note: boostedNote });
      });
    }
  }

  private async failover(failed: string, my: number): Promise<void> {
    const m = await this.measureAll(this.geo());
    if (my !== this.op) return;
    this.set({ measurements: m });
    const next = chooseNode(m, this.d.nodes(), this.opts, failed);
    const from = this.code(failed);
    if (!next) {
      this.set({ phase: 'node_down', nodeId: null, note: t('{0} не отвечает, других узлов нет', [from]) });
      this.d.notify('error', t('Узел недоступен'), t('{0} не отвечает. Игра идёт напрямую.', [from]));
      this.startTicker();
      return;
    }
    const to = this.code(next);
    this.d.notify('warning', t('Узел переключён'), t('{0} не отвечает — переключились на {1}', [from, to]));
    await this.connectTo(next, 'switching', my, t('{0} не отвечает — работаем через {1}', [from, to]));
  }

  private onNodeDown(id: string | null): void {
    if (this.state.phase === 'idle') return;
    if (id !== null && id !== this.state.nodeId) return;
    const failed = this.state.nodeId;
    const my = ++this.op;
    if (!this.opts.autoNode) {
      this.set({ phase: 'node_down', nodeId: null, note: t('Выбранный узел не отвечает') });
      this.d.notify('error', t('Узел недоступен'), t('Выбранный вручную узел не отвечает. Включите автовыбор или выберите другой.'));
      return;
    }
    this.set({ phase: 'switching', note: t('Узел не отвечает — ищем замену') });
    void this.failover(failed ?? '', my);
  }

  private onOffline(): void {
    if (this.state.phase === 'idle') return;
    ++this.op;
    this.set({ phase: 'offline', note: t('Нет подключения к интернету — ждём сеть') });
  }

  private async onOnline(): Promise<void> {
    if (this.state.phase !== 'offline') return;
    const my = ++this.op;
    this.set({ phase: 'measuring', note: t('Сеть вернулась — перемеряем маршруты') });
    const m = await this.measureAll(this.geo());
    if (my !== this.op) return;
    this.set({ measurements: m });
    const chosen = chooseNode(m, this.d.nodes(), this.opts);
    if (!chosen) {
      this.set({ phase: 'node_down', nodeId: null, note: t('Ни один узел не отвечает') });
      return;
    }
    await this.connectTo(chosen, 'connecting', my);
  }

  /** Switches to a node the player picked; nothing to do before the first decision. */
  async selectNode(nodeId: string): Promise<void> {
    const p = this.state.phase;
    if (p === 'idle' || p === 'measuring') return;
    if (p === 'boosted' && this.state.nodeId === nodeId) return;
    const my = ++this.op;
    await this.connectTo(nodeId, 'switching', my);
  }

  /** "Всё равно включить". */
  async forceBoost(): Promise<void> {
    if (this.state.phase !== 'direct_faster' && this.state.phase !== 'node_down') return;
    const chosen = chooseNode(this.state.measurements, this.d.nodes(), this.opts);
    if (!chosen) return;
    const my = ++this.op;
    await this.connectTo(chosen, 'connecting', my);
  }

  async stop(): Promise<void> {
    ++this.op;
    this.stopTicker?.();
    this.stopTicker = null;
    const s = this.state;
    const nodeId = s.nodeId ?? this.lastNode;
    this.state = initialBoost();
    this.d.publish(this.state);
    await this.d.tunnel.disconnect().catch(() => {});
    const tt = this.totals;
    if (s.startedAt !== null && s.gameId && nodeId && tt.boostN > 0) {
      this.d.record({
        id: `ses_${this.d.randomHex(24)}`,
        gameId: s.gameId,
        nodeId,
        startedAt: s.startedAt,
        endedAt: this.d.clock.now(),
        avgBoost: Math.round(tt.boost / tt.boostN),
        avgDirect: tt.directN ? Math.round(tt.direct / tt.directN) : 0,
        spikesAvoided: tt.spikes,
      });
    }
  }

  private startTicker(): void {
    if (this.stopTicker) return;
    this.stopTicker = this.d.clock.every(TICK_MS, () => void this.tick());
  }

  /** The other online node with the lowest measured average; unmeasured ones last. */
  private backupFor(primary: string): string | null {
    const m = this.state.measurements;
    const avg = (id: string) => m.find((x) => x.nodeId === id)?.avg ?? Infinity;
    let best: RelayNode | null = null;
    for (const n of this.onlineNodes()) if (n.id !== primary && (best === null || avg(n.id) < avg(best.id))) best = n;
    return best?.id ?? null;
  }

  private async tick(): Promise<void> {
    if (this.ticking) return;
    this.ticking = true;
    try {
      await this.tickOnce();
    } finally {
      this.ticking = false;
    }
  }

  private async tickOnce(): Promise<void> {
    const my = this.op;
    const phase = this.state.phase;
    const geo = this.geo();
    const node = phase === 'boosted' ? this.state.nodeId : null;
    let backup: string | null = null;
    if (node && this.opts.dualPath) {
      backup = this.backupFor(node);
      if (backup !== this.state.backupNodeId) this.set({ backupNodeId: backup });
    }
    const [direct, primary, second] = await Promise.all([
      this.d.probe.sample('direct', geo),
      node ? this.d.probe.sample(node, geo) : Promise.resolve(null),
      backup ? this.d.probe.sample(backup, geo) : Promise.resolve(null),
    ]);
    if (my !== this.op || this.state.phase !== phase) return;
    const present = [primary, second].filter((v): v is number => v !== null);
    const viaNode = present.length ? Math.min(...present) : null;
    const sample: PingSample = { t: this.d.clock.now(), boost: viaNode, direct, boostProbed: node !== null };
    this.set({ samples: [...this.state.samples, sample].slice(-SAMPLES_KEPT) });
    if (viaNode !== null) {
      this.lastNode = node;
      this.totals.boost += viaNode;
      this.totals.boostN++;
      if (direct !== null) {
        this.totals.direct += direct;
        this.totals.directN++;
        if (direct - viaNode >= SPIKE_MS) this.totals.spikes++;
      }
    }
    this.ticks++;
    if (phase === 'direct_faster' && this.ticks % REMEASURE_TICKS === 0) await this.remeasure(my);
  }

  private async remeasure(my: number): Promise<void> {
    const m = await this.measureAll(this.geo());
    if (my !== this.op || this.state.phase !== 'direct_faster') return;
    this.set({ measurements: m });
    const chosen = chooseNode(m, this.d.nodes(), this.opts);
    if (!chosen) return;
    const direct = m.find((x) => x.nodeId === 'direct')?.avg ?? null;
    const nodeAvg = m.find((x) => x.nodeId === chosen)!.avg!;
    if (direct !== null && nodeAvg > direct - DIRECT_MARGIN_MS) return;
    this.d.notify('success', t('Ускорение включено'), t('Через узел снова быстрее, чем напрямую'));
    await this.connectTo(chosen, 'connecting', ++this.op);
  }
}
