import type { Signal } from '@preact/signals';
import { gameById, type Geo } from '../catalog/games';
import type { RelayNode } from '../catalog/nodes';
import { SYSTEM_ERROR } from '../catalog/errors';
import { t, tBackend } from '../i18n';
import type { ErrorKind } from '../native/bridge';
import { initialBoost, type BoostState, type NoticeKind, type PingSample, type RouteStats, type SessionRecord } from '../store/types';
import { summarize } from './stats';
import { verdictOf, type PairedTick } from './verdict';

export const DIRECT_MARGIN_MS = 3;
export const SPIKE_MS = 25;
export const REMEASURE_TICKS = 10;
export const TICK_MS = 1000;
export const SAMPLES_KEPT = 60;
export const MEASURE_SAMPLES = 8;
export const NOTE_HOLD_MS = 8000;
/** A tick's sample slower than this is lost: a silent host's time-out must not stretch the tick. */
export const SAMPLE_DEADLINE_MS = 900;
/** Node samples in a row lost while direct answered: the node is down. */
export const NODE_MISSES = 3;
/** After a lost node sample the next ones are taken at once, each given this long. */
export const CONFIRM_DEADLINE_MS = 500;
/** Ticks in a row in which no route answered: the machine is offline. */
export const SILENT_TICKS = 3;
/** Ticks in a row in which direct answered while offline: the network is back. */
export const ONLINE_TICKS = 2;
/** Connects one run may try before it stops failing over; boosted for STABLE_MS starts the count again. */
export const MAX_ATTEMPTS = 4;
/** Least time between two connects the controller makes by itself. */
export const RETRY_GAP_MS = 3000;
/** Boosted this long, the run forgives the nodes that failed earlier. */
export const STABLE_MS = 30_000;
/** While idle with a game selected, the routes are measured this often... */
export const WARM_MS = 25_000;
/** ...with this many samples each, and a click uses measurements up to this old. */
export const WARM_SAMPLES = 4;
export const WARM_MAX_AGE_MS = 30_000;

/**
 * Failures another node cannot fix: the run stops with their own text. A refused
 * access code is among them, as it is the player's to enter.
 */
export const LOCAL_KINDS: ReadonlySet<ErrorKind> = new Set<ErrorKind>(['driver_missing', 'not_permitted', 'busy', 'bad_input', 'service_unresponsive', 'service_missing', 'node_refused']);

/**
 * `paths`: how many paths carry the game, 2 while every packet is duplicated over
 * the backup as well (absent: one). `note`: why one path when two were asked for,
 * a backend text.
 */
export type ConnectResult = { ok: true; paths?: number; note?: string } | { ok: false; kind: ErrorKind; error: string };
/** A change of dual path on the running tunnel; a failure leaves the tunnel as it was. */
export type DualResult = ConnectResult;
/** "node_down": the relay stopped answering; "tunnel_down": our tunnel went away (the service restarted) with the relay fine. */
export type TunnelEvent = 'node_down' | 'tunnel_down' | 'offline' | 'online';

/** The tunnel as the controller sees it; the desktop and the simulator each provide one. */
export interface TunnelAdapter {
  /** With a backup, every packet also goes over it (to the relay that forwards it to `node`). */
  connect(node: RelayNode, backup?: RelayNode | null): Promise<ConnectResult>;
  /** Turns duplication over `backup` on, or off without one, keeping the tunnel up. */
  setDual(node: RelayNode, backup: RelayNode | null): Promise<DualResult>;
  disconnect(): Promise<void>;
  setGroups(groups: readonly string[]): void;
  current(): string | null;
  /** Whether our tunnel is still up, as its owner says; null when that cannot be told. */
  isUp(): Promise<boolean | null>;
  on(event: TunnelEvent, cb: (nodeId: string | null) => void): () => void;
}

/**
 * One ping over a route to a game location: `ms` the whole route (null when any
 * part failed), `reached` whether the route's first hop answered (direct: the
 * reference host; a node: the relay itself, so a silent node agent alone does not
 * count against the path).
 */
export interface RouteSample {
  ms: number | null;
  reached: boolean;
}

export const LOST: RouteSample = Object.freeze({ ms: null, reached: false });

/** Pings over a route ("direct" or a node id) to a game location. */
export interface RouteProbe {
  sample(route: string, geo: Geo): Promise<RouteSample>;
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
  /** The boost state: the controller writes it, the screens, tray and overlay read it. */
  state: Signal<BoostState>;
  notify(kind: NoticeKind, title: string, text: string, persist?: boolean): void;
  record(run: SessionRecord): void;
}

/** The state of a tunnel without duplication, or of none. */
const ONE_PATH = { paths: 1, backupNodeId: null } as const;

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
export function chooseNode(measurements: readonly RouteStats[], nodes: readonly RelayNode[], opts: BoostOptions, exclude: ReadonlySet<string> = new Set()): string | null {
  const candidates = nodes.filter((n) => n.online && !exclude.has(n.id) && measurements.some((m) => m.nodeId === n.id && m.avg !== null));
  if (candidates.length === 0) return null;
  if (!opts.autoNode && candidates.some((n) => n.id === opts.preferredNode)) return opts.preferredNode;
  const avg = (id: string) => measurements.find((m) => m.nodeId === id)!.avg!;
  let best = candidates[0];
  for (const n of candidates) if (avg(n.id) < avg(best.id)) best = n;
  return best.id;
}

/*
 * Phases of a run (any phase → "idle" on stop):
 *
 *   idle → measuring → offline | node_down | direct_faster | connecting
 *   connecting, switching → boosted
 *                         | offline            (the connect failed for want of a network)
 *                         | error              (a local cause: driver, rights, service, access code)
 *                         | switching          (failover to the next node not yet failed this run)
 *                         | node_down          (no such node left, or MAX_ATTEMPTS spent)
 *   boosted → switching | node_down            (node down: NODE_MISSES samples, or the health watch)
 *           → connecting                       (tunnel down: the same node again)
 *   boosted, direct_faster, node_down → offline   (SILENT_TICKS with no route answering)
 *   offline → measuring                        (ONLINE_TICKS with direct answering, or "online")
 *   direct_faster → connecting                 (a re-measure finds a node faster)
 *   direct_faster, node_down → connecting      ("Всё равно включить")
 */

/**
 * The boost state machine. Every asynchronous step remembers the operation
 * number it started under and drops its result once that number has moved on,
 * which is what makes "Отмена" and quick repeated clicks safe. The state lives in
 * the signal it is given; nothing else writes it.
 */
export class BoostController {
  private opts: BoostOptions = { autoNode: true, preferredNode: '', dualPath: false };
  private op = 0;
  private stopTicker: (() => void) | null = null;
  private ticking = false;
  private ticks = 0;
  private totals = { boost: 0, boostN: 0, direct: 0, directN: 0, spikes: 0 };
  /** The run's boosted ticks, direct and node ping side by side: the verdict's pairs. */
  private pairs: PairedTick[] = [];
  private lastNode: string | null = null;
  /** Nodes that failed in this run, and the connects tried since the run last held steady. */
  private failed = new Set<string>();
  private attempts = 0;
  private lastConnectAt = -Infinity;
  private boostedAt = 0;
  /** Consecutive ticks: node sample lost with direct answering; nothing answering; direct back while offline. */
  private misses = 0;
  private silent = 0;
  private back = 0;
  private warm: { geo: Geo; at: number; m: RouteStats[] } | null = null;
  private warmTarget: { gameId: string; regionId: string | null } | null = null;
  private stopWarm: (() => void) | null = null;
  private warming = false;
  private usedWarm = false;
  /** The latest held note and the latest change of dual path: an older one's ending is not theirs to apply. */
  private noteTurn = 0;
  private dualTurn = 0;
  private readonly unsub: (() => void)[] = [];

  constructor(private readonly d: ControllerDeps) {
    this.unsub.push(
      d.tunnel.on('node_down', (id) => this.onNodeDown(id)),
      d.tunnel.on('tunnel_down', (id) => void this.onTunnelDown(id)),
      d.tunnel.on('offline', () => this.onOffline()),
      d.tunnel.on('online', () => void this.onOnline()),
    );
  }

  get value(): BoostState {
    return this.d.state.peek();
  }

  isActive(): boolean {
    return this.value.phase !== 'idle';
  }

  /** Dual path switched while boosted changes the running tunnel's paths; that needs no new connect. */
  setOptions(o: BoostOptions): void {
    const dualChanged = o.dualPath !== this.opts.dualPath;
    this.opts = { ...o };
    if (dualChanged && this.value.phase === 'boosted') void this.changeDual();
  }

  options(): BoostOptions {
    return this.opts;
  }

  dispose(): void {
    this.unsub.forEach((u) => u());
    this.stopTicker?.();
    this.stopWarm?.();
  }

  private set(patch: Partial<BoostState>): void {
    this.d.state.value = { ...this.d.state.peek(), ...patch };
  }

  private geo(): Geo {
    return geoOf(this.value.gameId ?? '', this.value.regionId);
  }

  private onlineNodes(): RelayNode[] {
    return this.d.nodes().filter((n) => n.online);
  }

  private code(id: string | null): string {
    return code(this.d.nodes(), id);
  }

  /**
   * "direct" and every online node at once, n samples each. A node in `skip` keeps
   * its last measurement (none: silent) rather than costing a round of time-outs.
   */
  async measureAll(geo: Geo, n = MEASURE_SAMPLES, skip: ReadonlySet<string> = new Set()): Promise<RouteStats[]> {
    const routes = ['direct', ...this.onlineNodes().map((x) => x.id)];
    const kept = (r: string) => this.value.measurements.find((x) => x.nodeId === r) ?? summarize(r, []);
    return Promise.all(routes.map((r) => (skip.has(r) ? kept(r) : this.d.probe.measure(r, geo, n))));
  }

  /**
   * The game the next click would boost, or null (signed out). While idle with a
   * target, the routes to it are measured lightly every WARM_MS, so the click can
   * connect at once.
   */
  setWarmTarget(target: { gameId: string; regionId: string | null } | null): void {
    const was = this.warmTarget;
    if (was?.gameId === target?.gameId && was?.regionId === target?.regionId) return;
    this.warmTarget = target;
    this.warm = null;
    if (!target) {
      this.stopWarm?.();
      this.stopWarm = null;
      return;
    }
    this.stopWarm ??= this.d.clock.every(WARM_MS, () => void this.warmUp());
    void this.warmUp();
  }

  private async warmUp(): Promise<void> {
    const target = this.warmTarget;
    if (!target || this.warming || this.value.phase !== 'idle') return;
    const geo = geoOf(target.gameId, target.regionId);
    const my = this.op;
    this.warming = true;
    try {
      const m = await this.measureAll(geo, WARM_SAMPLES);
      // A run that began (and maybe ended) meanwhile decided from its own; these would be older than they look.
      if (this.warmTarget === target && my === this.op) this.warm = { geo, at: this.d.clock.now(), m };
    } finally {
      this.warming = false;
    }
  }

  /**
   * Warm measurements for this location, young enough and covering every online
   * node; used once. A round in which nothing answered is not trusted: the click
   * is the moment to look again.
   */
  private takeWarm(geo: Geo): RouteStats[] | null {
    const w = this.warm;
    this.warm = null;
    if (!w || w.geo !== geo || this.d.clock.now() - w.at > WARM_MAX_AGE_MS || w.m.every((x) => x.avg === null)) return null;
    const online = this.onlineNodes().map((n) => n.id);
    if (!online.every((id) => w.m.some((x) => x.nodeId === id))) return null;
    return w.m.filter((x) => x.nodeId === 'direct' || online.includes(x.nodeId));
  }

  private resetRun(): void {
    this.failed.clear();
    this.attempts = 0;
    this.misses = this.silent = this.back = 0;
  }

  async start(gameId: string, o: BoostOptions & { regionId: string | null }): Promise<void> {
    if (this.value.phase !== 'idle') return;
    const my = ++this.op;
    this.opts = { autoNode: o.autoNode, preferredNode: o.preferredNode, dualPath: o.dualPath };
    this.totals = { boost: 0, boostN: 0, direct: 0, directN: 0, spikes: 0 };
    this.pairs = [];
    this.ticks = 0;
    this.lastNode = null;
    this.lastConnectAt = -Infinity;
    this.resetRun();
    const regionId = o.regionId ?? gameById(gameId).regions[0].id;
    // "measuring" is shown even when warm measurements decide at once: it is the step
    // in which the run decides, and what follows reads the same either way.
    this.d.state.value = { ...initialBoost(), phase: 'measuring', gameId, regionId, note: t('Меряем маршруты до сервера игры') };
    const geo = this.geo();
    const warm = this.takeWarm(geo);
    this.usedWarm = warm !== null;
    const m = warm ?? (await this.measureAll(geo));
    if (my !== this.op) return;
    await this.decide(m, my);
  }

  /** From fresh measurements: offline, no node, direct faster, or connect. */
  private async decide(m: RouteStats[], my: number): Promise<void> {
    this.set({ measurements: m });
    const direct = m.find((x) => x.nodeId === 'direct')?.avg ?? null;
    const anyNode = m.some((x) => x.nodeId !== 'direct' && x.avg !== null);
    if (direct === null && !anyNode) return this.stayDirect('offline', t('Нет подключения к интернету'));
    const chosen = chooseNode(m, this.d.nodes(), this.opts);
    if (!chosen) return this.stayDirect('node_down', t('Ни один узел не отвечает'));
    const nodeAvg = m.find((x) => x.nodeId === chosen)!.avg!;
    if (this.opts.autoNode && direct !== null && nodeAvg > direct - DIRECT_MARGIN_MS) {
      return this.stayDirect('direct_faster', t('Напрямую сейчас быстрее ({0} против {1} мс)', [Math.round(direct), Math.round(nodeAvg)]));
    }
    await this.connectTo(chosen, 'connecting', my);
  }

  private stayDirect(phase: 'offline' | 'node_down' | 'direct_faster', note: string): void {
    this.set({ phase, nodeId: null, ...ONE_PATH, note });
    // Back from offline the tunnel of before may still be up: a decision for direct must not leave the game in it.
    if (this.d.tunnel.current() !== null) void this.d.tunnel.disconnect();
    this.startTicker();
  }

  /** `from`: the node this connect replaces after it failed, for the note and the notice. */
  private async connectTo(nodeId: string, phase: 'connecting' | 'switching', my: number, from?: string): Promise<void> {
    const c = this.code(nodeId);
    this.set({ phase, nodeId, ...ONE_PATH, failedFrom: null, errorKind: null, note: phase === 'switching' ? t('Переключаемся на {0}', [c]) : t('Подключаемся к {0}', [c]) });
    this.attempts++;
    this.lastConnectAt = this.d.clock.now();
    const node = this.d.nodes().find((n) => n.id === nodeId);
    const backup = this.backupFor(nodeId);
    const askedDual = this.opts.dualPath;
    const r: ConnectResult = node ? await this.d.tunnel.connect(node, backup) : { ok: false, kind: 'node_unreachable', error: '' };
    if (my !== this.op) {
      // A connect that finishes after "Отмена" must not leave a tunnel behind.
      if (r.ok && this.value.phase === 'idle') void this.d.tunnel.disconnect();
      return;
    }
    if (!r.ok) {
      if (r.kind === 'offline') {
        this.set({ phase: 'offline', note: t('Нет подключения к интернету') });
        this.startTicker();
      } else if (LOCAL_KINDS.has(r.kind)) {
        this.fail(r.kind, r.error);
      } else {
        await this.failover(nodeId, my);
      }
      return;
    }
    const dual = r.paths === 2 && backup !== null;
    // A failover says so first; the backup that did not answer is the lesser news.
    const held = from ? t('{0} не отвечает — работаем через {1}', [this.code(from), c]) : r.note ? tBackend(r.note) : null;
    this.misses = 0;
    this.boostedAt = this.d.clock.now();
    this.set({
      phase: 'boosted',
      nodeId,
      paths: dual ? 2 : 1,
      backupNodeId: dual ? backup.id : null,
      startedAt: this.value.startedAt ?? this.d.clock.now(),
      note: held ?? t('Ускорено через {0}', [c]),
      failedFrom: from ?? null,
    });
    this.startTicker();
    if (from) {
      // Said once the new node carries the game, so a failover that goes nowhere is one notice, not two.
      this.d.notify('warning', t('Узел переключён'), t('{0} не отвечает — переключились на {1}', [this.code(from), c]));
    }
    if (held) this.holdNote(my);
    // Switched while the connect was out: the tunnel was asked for the paths of before.
    if (this.opts.dualPath !== askedDual) void this.changeDual();
  }

  /** Keeps the note just shown for NOTE_HOLD_MS, then the boosted line again; a later held note takes the wait over. */
  private holdNote(my: number): void {
    const turn = ++this.noteTurn;
    this.d.clock.after(NOTE_HOLD_MS, () => {
      if (my !== this.op || turn !== this.noteTurn || this.value.phase !== 'boosted') return;
      this.set({ note: t('Ускорено через {0}', [this.code(this.value.nodeId)]), failedFrom: null });
    });
  }

  /**
   * The node every packet is duplicated over while dual path is on: the other
   * online node with the lowest measured average, none that failed in this run.
   */
  private backupFor(primary: string): RelayNode | null {
    if (!this.opts.dualPath) return null;
    const id = chooseNode(this.value.measurements, this.d.nodes(), { ...this.opts, autoNode: true }, new Set([...this.failed, primary]));
    return this.d.nodes().find((n) => n.id === id) ?? null;
  }

  /**
   * Dual path switched while boosted: the running tunnel gains or drops its backup
   * path, with no reconnect. A stop, a failover or a newer switch meanwhile drops
   * the reply; a failure leaves the tunnel on the paths it had and only says why.
   */
  private async changeDual(): Promise<void> {
    const my = this.op;
    const turn = ++this.dualTurn;
    const node = this.d.nodes().find((n) => n.id === this.value.nodeId);
    if (!node) return;
    const backup = this.backupFor(node.id);
    const r = await this.d.tunnel.setDual(node, backup);
    if (my !== this.op || turn !== this.dualTurn || this.value.phase !== 'boosted') return;
    if (!r.ok) {
      this.set({ note: r.error ? tBackend(r.error) : t(SYSTEM_ERROR) });
      this.holdNote(my);
      return;
    }
    const dual = r.paths === 2 && backup !== null;
    this.set({ paths: dual ? 2 : 1, backupNodeId: dual ? backup.id : null });
    if (r.note) {
      this.set({ note: tBackend(r.note) });
      this.holdNote(my);
    }
  }

  /** A local cause: no other node would do better, so the run stops here with that cause's text. */
  private fail(kind: ErrorKind, text: string): void {
    const note = text ? tBackend(text) : t(SYSTEM_ERROR);
    this.set({ phase: 'error', nodeId: null, ...ONE_PATH, failedFrom: null, errorKind: kind, note });
    if (kind === 'node_refused') this.d.notify('error', t('Нет доступа к узлу'), t('Введите код доступа в Настройках'), false);
    else this.d.notify('error', t('Ускорение не включилось'), note);
    void this.d.tunnel.disconnect();
    this.startTicker();
  }

  /** Waits out RETRY_GAP_MS since the last connect; false when the run moved on meanwhile. */
  private async paced(my: number): Promise<boolean> {
    const wait = this.lastConnectAt + RETRY_GAP_MS - this.d.clock.now();
    if (wait > 0) await new Promise<void>((done) => this.d.clock.after(wait, done));
    return my === this.op;
  }

  /** Gives up on nodes for this run: the game goes direct, and the tunnel must not hold its traffic. */
  private giveUp(from: string): void {
    this.set({ phase: 'node_down', nodeId: null, ...ONE_PATH, failedFrom: null, note: t('{0} не отвечает, других узлов нет', [this.code(from)]) });
    this.d.notify('error', t('Узел недоступен'), t('{0} не отвечает. Игра идёт напрямую.', [this.code(from)]));
    void this.d.tunnel.disconnect();
    this.startTicker();
  }

  /**
   * The next node that has not failed in this run, from the stored measurements
   * (measured again only when they hold none), so a dead relay costs no new round
   * of pings through it.
   */
  private async failover(failed: string, my: number): Promise<void> {
    this.failed.add(failed);
    if (this.attempts >= MAX_ATTEMPTS) return this.giveUp(failed);
    let next = chooseNode(this.value.measurements, this.d.nodes(), this.opts, this.failed);
    if (!next) {
      const m = await this.measureAll(this.geo(), MEASURE_SAMPLES, this.failed);
      if (my !== this.op) return;
      this.set({ measurements: m });
      next = chooseNode(m, this.d.nodes(), this.opts, this.failed);
    }
    if (!next) return this.giveUp(failed);
    if (!(await this.paced(my))) return;
    await this.connectTo(next, 'switching', my, failed);
  }

  private onNodeDown(id: string | null): void {
    const s = this.value;
    // Offline, the handshake ages with every relay alike; that is no node's fault.
    if (s.phase !== 'boosted' && s.phase !== 'connecting' && s.phase !== 'switching') return;
    if (s.nodeId === null) return;
    if (id !== null && id !== s.nodeId) return;
    const failed = s.nodeId;
    const my = ++this.op;
    if (!this.opts.autoNode) {
      this.set({ phase: 'node_down', nodeId: null, ...ONE_PATH, failedFrom: null, note: t('Выбранный узел не отвечает') });
      this.d.notify('error', t('Узел недоступен'), t('Выбранный вручную узел не отвечает. Включите автовыбор или выберите другой.'));
      void this.d.tunnel.disconnect();
      return;
    }
    this.set({ phase: 'switching', failedFrom: null, note: t('Узел не отвечает — ищем замену') });
    void this.failover(failed, my);
  }

  /** Our tunnel went away with the relay still fine (the service restarted): the same node again. */
  private async onTunnelDown(id: string | null): Promise<void> {
    const s = this.value;
    if (s.phase !== 'boosted' || s.nodeId === null || (id !== null && id !== s.nodeId)) return;
    const node = s.nodeId;
    const my = ++this.op;
    if (this.attempts >= MAX_ATTEMPTS) return this.giveUp(node);
    this.set({ phase: 'connecting', failedFrom: null, note: t('Подключаемся к {0}', [this.code(node)]) });
    if (!(await this.paced(my))) return;
    await this.connectTo(node, 'connecting', my);
  }

  private onOffline(): void {
    const p = this.value.phase;
    // A local error stays until the player acts; the network coming back would not fix it.
    if (p === 'idle' || p === 'error') return;
    ++this.op;
    this.back = 0;
    this.set({ phase: 'offline', failedFrom: null, note: t('Нет подключения к интернету — ждём сеть') });
    this.startTicker();
  }

  private async onOnline(): Promise<void> {
    if (this.value.phase !== 'offline') return;
    const my = ++this.op;
    // What failed while the network was gone says nothing about the nodes now.
    this.resetRun();
    this.set({ phase: 'measuring', note: t('Сеть вернулась — перемеряем маршруты') });
    const m = await this.measureAll(this.geo());
    if (my !== this.op) return;
    await this.decide(m, my);
  }

  /** Switches to a node the player picked; nothing to do before the first decision. */
  async selectNode(nodeId: string): Promise<void> {
    const p = this.value.phase;
    if (p === 'idle' || p === 'measuring') return;
    if (p === 'boosted' && this.value.nodeId === nodeId) return;
    const my = ++this.op;
    this.resetRun();
    await this.connectTo(nodeId, 'switching', my);
  }

  /** "Всё равно включить": the player's word outweighs what failed before. */
  async forceBoost(): Promise<void> {
    if (this.value.phase !== 'direct_faster' && this.value.phase !== 'node_down') return;
    const chosen = chooseNode(this.value.measurements, this.d.nodes(), this.opts);
    if (!chosen) return;
    const my = ++this.op;
    this.resetRun();
    await this.connectTo(chosen, 'connecting', my);
  }

  async stop(): Promise<void> {
    ++this.op;
    this.stopTicker?.();
    this.stopTicker = null;
    const s = this.value;
    const nodeId = s.nodeId ?? this.lastNode;
    this.d.state.value = initialBoost();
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
        warm: this.usedWarm,
        verdict: verdictOf(this.pairs),
      });
    }
  }

  private startTicker(): void {
    if (this.stopTicker) return;
    this.stopTicker = this.d.clock.every(TICK_MS, () => void this.tick());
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

  /** The tunnel's own word on whether it is up, given as long as a confirming sample. */
  private tunnelUp(): Promise<boolean | null> {
    return new Promise((done) => {
      const cancel = this.d.clock.after(CONFIRM_DEADLINE_MS, () => done(null));
      this.d.tunnel.isUp().then(
        (v) => {
          cancel();
          done(v);
        },
        () => {
          cancel();
          done(null);
        },
      );
    });
  }

  /** A sample that has not answered by the deadline is lost. */
  private within(route: string, geo: Geo, deadline = SAMPLE_DEADLINE_MS): Promise<RouteSample> {
    return new Promise((done) => {
      const cancel = this.d.clock.after(deadline, () => done(LOST));
      this.d.probe.sample(route, geo).then(
        (v) => {
          cancel();
          done(v);
        },
        () => {
          cancel();
          done(LOST);
        },
      );
    });
  }

  private async tickOnce(): Promise<void> {
    const my = this.op;
    const phase = this.value.phase;
    const geo = this.geo();
    const node = phase === 'boosted' ? this.value.nodeId : null;
    const [direct, primary] = await Promise.all([this.within('direct', geo), node ? this.within(node, geo) : Promise.resolve(LOST)]);
    if (my !== this.op || this.value.phase !== phase) return;
    // While boosted the relay is pinged inside the tunnel, and with dual path that
    // ping goes both ways like the game's packets, the first answer counting: its
    // sample already is the ping the game gets, one path or two. The backup alone
    // as an exit is a route the game never takes.
    const viaNode = primary.ms;
    const sample: PingSample = { t: this.d.clock.now(), boost: viaNode, direct: direct.ms, boostProbed: node !== null };
    this.set({ samples: [...this.value.samples, sample].slice(-SAMPLES_KEPT) });
    if (node !== null) this.pairs.push({ t: sample.t, direct: direct.ms, node: viaNode, nodeTried: true });
    if (viaNode !== null) {
      this.lastNode = node;
      this.totals.boost += viaNode;
      this.totals.boostN++;
      if (direct.ms !== null) {
        this.totals.direct += direct.ms;
        this.totals.directN++;
        if (direct.ms - viaNode >= SPIKE_MS) this.totals.spikes++;
      }
    }
    this.ticks++;
    if (await this.watchPaths(my, phase, node, direct, primary)) return;
    if (phase === 'direct_faster' && this.ticks % REMEASURE_TICKS === 0) await this.remeasure(my);
  }

  /**
   * What the tick's samples say about the paths; true when the phase changed.
   * The node is down when its own path failed NODE_MISSES times in a row while
   * direct answered (a lost direct sample proves nothing about the node); after
   * the first such loss the next samples through it are taken at once instead of
   * a tick apart, so a cut relay costs a couple of seconds, not NODE_MISSES ticks.
   * The machine is offline when nothing answered SILENT_TICKS times, and back once
   * direct answers ONLINE_TICKS times.
   */
  private async watchPaths(my: number, phase: BoostState['phase'], node: string | null, direct: RouteSample, primary: RouteSample): Promise<boolean> {
    if (phase === 'offline') {
      this.back = direct.reached ? this.back + 1 : 0;
      if (this.back < ONLINE_TICKS) return false;
      this.back = 0;
      void this.onOnline();
      return true;
    }
    this.silent = direct.reached || primary.reached ? 0 : this.silent + 1;
    if (this.silent >= SILENT_TICKS && (phase === 'boosted' || phase === 'direct_faster' || phase === 'node_down')) {
      this.silent = 0;
      this.onOffline();
      return true;
    }
    if (phase !== 'boosted' || node === null) return false;
    if (primary.reached) this.misses = 0;
    else if (direct.reached) this.misses++;
    while (this.misses > 0 && this.misses < NODE_MISSES) {
      const again = await this.within(node, this.geo(), CONFIRM_DEADLINE_MS);
      if (my !== this.op || this.value.phase !== 'boosted') return true;
      this.misses = again.reached ? 0 : this.misses + 1;
    }
    if (this.misses >= NODE_MISSES) {
      this.misses = 0;
      // The path also dies with our own tunnel (the service restarted): that is no
      // reason to blame the relay and move to another with a notice.
      const up = await this.tunnelUp();
      if (my !== this.op || this.value.phase !== 'boosted') return true;
      if (up === false) void this.onTunnelDown(node);
      else this.onNodeDown(node);
      return true;
    }
    if (this.d.clock.now() - this.boostedAt >= STABLE_MS) {
      this.failed.clear();
      this.attempts = 0;
    }
    return false;
  }

  private async remeasure(my: number): Promise<void> {
    const m = await this.measureAll(this.geo());
    if (my !== this.op || this.value.phase !== 'direct_faster') return;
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
