import { signal } from '@preact/signals';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { catalogueNodes, directTarget, onlineProbe } from '../../src/boost/config';
import {
  BoostController,
  MAX_ATTEMPTS,
  realClock,
  RETRY_GAP_MS,
  WARM_MS,
  NOTE_HOLD_MS,
  type BoostOptions,
  type ConnectResult,
  type DualResult,
  type RouteProbe,
  type TunnelAdapter,
  type TunnelEvent,
} from '../../src/boost/controller';
import { summarize } from '../../src/boost/stats';
import { createNativeProbe, NativeTunnel } from '../../src/boost/native';
import type { RelayNode } from '../../src/catalog/nodes';
import { Emitter, NativeError, type ErrorKind } from '../../src/native/bridge';
import { dictionaryFor, setDictionary } from '../../src/i18n';
import { TABLE } from '../../src/i18n/table';
import { initialBoost, type BoostState, type NoticeKind, type SessionRecord } from '../../src/store/types';

const node = (id: string): RelayNode => ({
  id,
  code: id.toUpperCase(),
  city: id,
  country: 'DE',
  endpoint: `198.18.${id === 'fra-1' ? 3 : 6}.2:51820`,
  publicKey: 'cHVi',
  subnet: id === 'fra-1' ? '10.66.0.0/24' : '10.67.0.0/24',
  agent: `http://198.18.3.2:9000/node/${id}`,
  load: 10,
  online: true,
});

type Pings = Record<string, number | null>;

/** A controller over `tunnel` and `probe` whose phases, state, notices and history are kept. */
function watched(tunnel: TunnelAdapter, probe: RouteProbe, nodes: RelayNode[]) {
  const notices: { kind: NoticeKind; title: string; text: string }[] = [];
  const history: SessionRecord[] = [];
  const phases: string[] = [];
  const state = signal<BoostState>(initialBoost());
  state.subscribe((s) => {
    if (phases[phases.length - 1] !== s.phase) phases.push(s.phase);
  });
  phases.length = 0;
  const c = new BoostController({
    tunnel,
    probe,
    clock: realClock,
    randomHex: (n) => 'a'.repeat(n),
    nodes: () => nodes,
    state,
    notify: (kind, title, text) => notices.push({ kind, title, text }),
    record: (r) => history.unshift(r),
  });
  return { c, notices, history, phases, state: () => state.value };
}

/** What the native side says for each kind, as a connect failure carries it. */
const TEXT: Record<ErrorKind, string> = {
  offline: 'Нет подключения',
  node_unreachable: 'Узел не отвечает',
  node_refused: 'Нет доступа к этому узлу',
  driver_missing: 'Не найден wireguard.dll — переустановите приложение',
  not_permitted: 'Нужны права администратора',
  busy: 'Служба занята',
  bad_input: 'Неверный адрес узла',
  service_unresponsive: 'Служба не отвечает',
  service_missing: 'Служба trelk не установлена: установите пакет trelk или выполните installer/linux/install.sh',
  other: 'Системная ошибка',
};

/**
 * A controller over a scripted network: `ping[route]` is what every sample of
 * that route answers (a node in `agentDown` answers its path but not the whole
 * route; `drops[route]` more samples are lost before it answers again), and
 * connects fail with the kind `script.fail` names, or resolve when the script
 * says so. A connect or a switch of dual path with a backup duplicates over it
 * unless `script.dual` says otherwise; switches wait while `holdDual` is set.
 */
function rig(ping: Pings, opts: Partial<BoostOptions> = {}, nodes = [node('fra-1'), node('ams-1')]) {
  const events = new Emitter();
  const connects: string[] = [];
  const connectTimes: number[] = [];
  /** The backup each connect was given, and each switch of dual path. */
  const backups: (string | null)[] = [];
  const duals: (string | null)[] = [];
  const geos: string[] = [];
  const sampled: string[] = [];
  let measures = 0;
  let hold: ((r: ConnectResult) => void) | null = null;
  const heldDuals: (() => void)[] = [];
  const script = {
    holdConnect: false,
    fail: {} as Record<string, ErrorKind>,
    agentDown: new Set<string>(),
    drops: {} as Record<string, number>,
    tunnelGone: false,
    dual: null as DualResult | null,
    holdDual: false,
  };
  const twoPaths = (backup: RelayNode | null | undefined): DualResult => (backup ? { ok: true, paths: 2 } : { ok: true, paths: 1 });
  const tunnel: TunnelAdapter & { node: string | null; disconnects: number } = {
    node: null,
    disconnects: 0,
    connect(n, backup) {
      connects.push(n.id);
      backups.push(backup?.id ?? null);
      connectTimes.push(Date.now());
      const done = (r: ConnectResult) => {
        if (r.ok) {
          tunnel.node = n.id;
          script.tunnelGone = false;
        }
        return r;
      };
      if (script.holdConnect) return new Promise((res) => (hold = (r) => res(done(r))));
      const kind = script.fail[n.id];
      return Promise.resolve(done(kind ? { ok: false, kind, error: TEXT[kind] } : backup && script.dual ? script.dual : twoPaths(backup)));
    },
    setDual(_n, backup) {
      duals.push(backup?.id ?? null);
      const r = script.dual ?? twoPaths(backup);
      return script.holdDual ? new Promise((res) => heldDuals.push(() => res(r))) : Promise.resolve(r);
    },
    async disconnect() {
      tunnel.node = null;
      tunnel.disconnects++;
    },
    setGroups: () => {},
    current: () => tunnel.node,
    isUp: async () => tunnel.node !== null && !script.tunnelGone,
    on: (e: TunnelEvent, cb) => events.on(e, (p) => cb(p as string | null)),
  };
  const sample = async (route: string, geo: string) => {
    geos.push(geo);
    sampled.push(route);
    // Our tunnel gone, nothing answers inside it.
    if (script.tunnelGone && route === tunnel.node) return { ms: null, reached: false };
    if (script.drops[route] > 0) {
      script.drops[route]--;
      return { ms: null, reached: false };
    }
    const ms = route in ping ? ping[route] : null;
    return script.agentDown.has(route) ? { ms: null, reached: ms !== null } : { ms, reached: ms !== null };
  };
  const probe: RouteProbe = {
    sample,
    async measure(route, geo, n) {
      measures++;
      const v: (number | null)[] = [];
      for (let i = 0; i < n; i++) v.push((await sample(route, geo)).ms);
      return summarize(route, v);
    },
  };
  const { c, notices, history, phases, state } = watched(tunnel, probe, nodes);
  const options = { autoNode: true, preferredNode: 'fra-1', dualPath: false, regionId: 'euw', ...opts };
  return {
    c,
    ping,
    nodes,
    tunnel,
    script,
    connects,
    connectTimes,
    backups,
    duals,
    geos,
    sampled,
    measures: () => measures,
    notices,
    history,
    phases,
    events,
    state,
    start: () => c.start('lol', options),
    finishConnect: (r: ConnectResult) => hold?.(r),
    /** Answers the oldest switch of dual path still out. */
    finishDual: () => heldDuals.shift()?.(),
  };
}

const settle = () => vi.advanceTimersByTimeAsync(0);
const ticks = (n: number) => vi.advanceTimersByTimeAsync(n * 1000);

beforeEach(() => {
  vi.useFakeTimers();
  vi.setSystemTime(1_700_000_000_000);
});
afterEach(() => vi.useRealTimers());

describe('boost decision at start', () => {
  it.each([
    { name: 'direct 40, best 38: direct is faster', ping: { direct: 40, 'fra-1': 38, 'ams-1': 45 }, opts: {}, phase: 'direct_faster', node: null, note: 'Напрямую сейчас быстрее (40 против 38 мс)' },
    { name: 'direct 40, best 36: connect to the best', ping: { direct: 40, 'fra-1': 39, 'ams-1': 36 }, opts: {}, phase: 'boosted', node: 'ams-1', note: 'Ускорено через AMS-1' },
    { name: 'equal averages: the earlier node', ping: { direct: 80, 'fra-1': 30, 'ams-1': 30 }, opts: {}, phase: 'boosted', node: 'fra-1', note: 'Ускорено через FRA-1' },
    { name: 'manual choice keeps a slower preferred node that answered', ping: { direct: 40, 'fra-1': 20, 'ams-1': 39 }, opts: { autoNode: false, preferredNode: 'ams-1' }, phase: 'boosted', node: 'ams-1', note: 'Ускорено через AMS-1' },
    { name: 'manual choice falls back when the preferred node is silent', ping: { direct: 80, 'fra-1': 20, 'ams-1': null }, opts: { autoNode: false, preferredNode: 'ams-1' }, phase: 'boosted', node: 'fra-1', note: 'Ускорено через FRA-1' },
    { name: 'everything silent: offline', ping: { direct: null, 'fra-1': null, 'ams-1': null }, opts: {}, phase: 'offline', node: null, note: 'Нет подключения к интернету' },
    { name: 'only the nodes silent: node down', ping: { direct: 40, 'fra-1': null, 'ams-1': null }, opts: {}, phase: 'node_down', node: null, note: 'Ни один узел не отвечает' },
    { name: 'direct silent but a node answers: connect', ping: { direct: null, 'fra-1': 50, 'ams-1': null }, opts: {}, phase: 'boosted', node: 'fra-1', note: 'Ускорено через FRA-1' },
  ])('$name', async ({ ping, opts, phase, node, note }) => {
    const r = rig(ping, opts);
    await r.start();
    expect(r.state()).toMatchObject({ phase, nodeId: node, note, gameId: 'lol', regionId: 'euw' });
    expect(r.state().measurements.map((m) => m.nodeId)).toEqual(['direct', 'fra-1', 'ams-1']);
    // "euw" of League of Legends is served from Amsterdam.
    expect(new Set(r.geos)).toEqual(new Set(['ams']));
    if (phase === 'boosted') expect(r.phases).toEqual(['measuring', 'connecting', 'boosted']);
    r.c.dispose();
  });

  it('measures routes in parallel but the samples of one route in sequence', async () => {
    const r = rig({ direct: 40, 'fra-1': 20, 'ams-1': 30 });
    const order: string[] = [];
    const inner = r.c['d'].probe.sample;
    r.c['d'].probe.sample = async (route, geo) => {
      order.push(route);
      await new Promise((res) => setTimeout(res, 10));
      return inner(route, geo);
    };
    r.c['d'].probe.measure = async (route, geo, n) => {
      const v: (number | null)[] = [];
      for (let i = 0; i < n; i++) v.push((await r.c['d'].probe.sample(route, geo)).ms);
      return summarize(route, v);
    };
    const run = r.start();
    await vi.advanceTimersByTimeAsync(10 * 8);
    await run;
    // Round-robin order means all three routes were in flight at once, 8 rounds in a row.
    expect(order.slice(0, 6)).toEqual(['direct', 'fra-1', 'ams-1', 'direct', 'fra-1', 'ams-1']);
    expect(order.filter((x) => x === 'direct').length).toBe(8);
    r.c.dispose();
  });
});

describe('ticks while running', () => {
  it('samples once a second and keeps the last 60', async () => {
    const r = rig({ direct: 60, 'fra-1': 30, 'ams-1': 40 });
    await r.start();
    await ticks(65);
    const s = r.state().samples;
    expect(s).toHaveLength(60);
    expect(s[59]).toMatchObject({ boost: 30, direct: 60, boostProbed: true });
    expect(s[59].t - s[58].t).toBe(1000);
    r.c.dispose();
  });

  it("with dual path records the primary's sample alone and never pings the backup as an exit", async () => {
    const r = rig({ direct: 80, 'fra-1': 45, 'ams-1': 50 }, { dualPath: true });
    await r.start();
    expect(r.state()).toMatchObject({ nodeId: 'fra-1', backupNodeId: 'ams-1', paths: 2 });
    // Faster alone, but the game's packets reach the game through fra-1 either way.
    r.ping['ams-1'] = 30;
    const before = r.sampled.length;
    await ticks(3);
    expect(r.state().samples.map((x) => x.boost)).toEqual([45, 45, 45]);
    expect(r.sampled.slice(before)).toEqual(Array(3).fill(['direct', 'fra-1']).flat());
    vi.setSystemTime(Date.now() + 60_000);
    await r.c.stop();
    expect(r.history[0]).toMatchObject({ avgBoost: 45, avgDirect: 80, spikesAvoided: 3 });
  });

  it.each([
    { direct: 70, via: 44, spikes: 1 },
    { direct: 68, via: 44, spikes: 0 },
  ])('direct $direct against node $via counts $spikes spike(s)', async ({ direct, via, spikes }) => {
    const r = rig({ direct: 30, 'fra-1': 20, 'ams-1': null });
    await r.start();
    r.ping.direct = direct;
    r.ping['fra-1'] = via;
    await ticks(1);
    vi.setSystemTime(Date.now() + 60_000);
    await r.c.stop();
    expect(r.history).toEqual([
      { id: `ses_${'a'.repeat(24)}`, gameId: 'lol', nodeId: 'fra-1', startedAt: 1_700_000_000_000, endedAt: 1_700_000_061_000, avgBoost: via, avgDirect: direct, spikesAvoided: spikes, warm: false, verdict: null },
    ]);
  });

  it('re-measures every 10th tick while direct is faster and connects once a node wins', async () => {
    const r = rig({ direct: 40, 'fra-1': 39, 'ams-1': null });
    await r.start();
    expect(r.state().phase).toBe('direct_faster');
    r.ping['fra-1'] = 37;
    await ticks(9);
    expect(r.state().phase).toBe('direct_faster');
    await ticks(1);
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    expect(r.notices).toEqual([{ kind: 'success', title: 'Ускорение включено', text: 'Через узел снова быстрее, чем напрямую' }]);
    r.c.dispose();
  });
});

describe('stop and history', () => {
  it('a run stopped while direct is faster leaves no history', async () => {
    const r = rig({ direct: 40, 'fra-1': 39, 'ams-1': null });
    await r.start();
    await ticks(5);
    await r.c.stop();
    expect(r.history).toEqual([]);
    expect(r.state().phase).toBe('idle');
  });

  it('"Отмена" while connecting returns to idle, ignores the late success and takes the tunnel down', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': null });
    r.script.holdConnect = true;
    void r.start();
    await settle();
    expect(r.state().phase).toBe('connecting');
    await r.c.stop();
    r.finishConnect({ ok: true });
    await settle();
    await ticks(3);
    expect(r.state().phase).toBe('idle');
    expect(r.state().samples).toEqual([]);
    expect(r.tunnel.node).toBeNull();
    expect(r.history).toEqual([]);
  });

  it('start is ignored unless idle', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': null });
    await r.start();
    await r.c.start('val', { autoNode: true, preferredNode: '', dualPath: false, regionId: null });
    expect(r.state().gameId).toBe('lol');
    r.c.dispose();
  });
});

describe('failover and tunnel events', () => {
  it('node down with automatic choice switches to the next best and says so', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    await r.start();
    r.ping['fra-1'] = null;
    r.events.emit('node_down', 'fra-1');
    await settle();
    // fra-1 was connected a moment ago: the next connect waits out the retry gap.
    expect([r.state().phase, r.connects]).toEqual(['switching', ['fra-1']]);
    await vi.advanceTimersByTimeAsync(RETRY_GAP_MS);
    expect(r.phases).toEqual(['measuring', 'connecting', 'boosted', 'switching', 'boosted']);
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'ams-1', note: 'FRA-1 не отвечает — работаем через AMS-1' });
    expect(r.notices).toEqual([{ kind: 'warning', title: 'Узел переключён', text: 'FRA-1 не отвечает — переключились на AMS-1' }]);
    await vi.advanceTimersByTimeAsync(8000);
    expect(r.state().note).toBe('Ускорено через AMS-1');
    r.c.dispose();
  });

  it('a refused connect fails over, and with no other node the game goes direct', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': null });
    r.script.fail['fra-1'] = 'node_unreachable';
    await r.start();
    expect(r.state()).toMatchObject({ phase: 'node_down', nodeId: null, note: 'FRA-1 не отвечает, других узлов нет' });
    expect(r.notices).toEqual([{ kind: 'error', title: 'Узел недоступен', text: 'FRA-1 не отвечает. Игра идёт напрямую.' }]);
    // "Всё равно включить" tries again from the stored measurements.
    r.script.fail = {};
    await r.c.forceBoost();
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    r.c.dispose();
  });

  it('node down with a manually chosen node stops at node_down', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 }, { autoNode: false, preferredNode: 'fra-1' });
    await r.start();
    r.events.emit('node_down', 'fra-1');
    await settle();
    expect(r.state()).toMatchObject({ phase: 'node_down', nodeId: null, note: 'Выбранный узел не отвечает' });
    expect(r.notices[0].kind).toBe('error');
    r.c.dispose();
  });

  it('offline waits for the network, then measures and connects again', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': null });
    await r.start();
    r.events.emit('offline', null);
    expect(r.state()).toMatchObject({ phase: 'offline', note: 'Нет подключения к интернету — ждём сеть' });
    r.events.emit('online', null);
    expect(r.state()).toMatchObject({ phase: 'measuring', note: 'Сеть вернулась — перемеряем маршруты' });
    await settle();
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    r.c.dispose();
  });

  it('selecting a node switches to it; the same boosted node is left alone', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    await r.start();
    await r.c.selectNode('fra-1');
    expect(r.connects).toEqual(['fra-1']);
    await r.c.selectNode('ams-1');
    expect(r.phases.slice(-2)).toEqual(['switching', 'boosted']);
    expect(r.state().nodeId).toBe('ams-1');
    r.c.dispose();
  });
});

describe('dual path', () => {
  type Rig = ReturnType<typeof rig>;
  const SILENT = 'Второй узел не ответил — пакеты идут по одному каналу';
  const three = () => [node('fra-1'), node('ams-1'), node('sto-1')];
  const on = { autoNode: true, preferredNode: 'fra-1', dualPath: true };
  const off = { ...on, dualPath: false };

  it.each<{
    name: string;
    opts?: Partial<BoostOptions>;
    ping?: Pings;
    nodes?: RelayNode[];
    fail?: Record<string, ErrorKind>;
    act?: (r: Rig) => Promise<unknown>;
    connects: string[];
    backups: (string | null)[];
    state: Partial<BoostState>;
  }>([
    { name: 'off: no backup', connects: ['fra-1'], backups: [null], state: { paths: 1, backupNodeId: null } },
    { name: 'on: the other node duplicates', opts: on, connects: ['fra-1'], backups: ['ams-1'], state: { paths: 2, backupNodeId: 'ams-1' } },
    { name: 'on, the other node silent: none', opts: on, ping: { direct: 80, 'fra-1': 30, 'ams-1': null }, connects: ['fra-1'], backups: [null], state: { paths: 1, backupNodeId: null } },
    { name: 'on, a single node: none', opts: on, nodes: [node('fra-1')], connects: ['fra-1'], backups: [null], state: { paths: 1, backupNodeId: null } },
    {
      name: 'on, a chosen node: the fastest of the others',
      opts: { ...on, autoNode: false, preferredNode: 'sto-1' },
      nodes: three(),
      ping: { direct: 80, 'fra-1': 35, 'ams-1': 30, 'sto-1': 40 },
      connects: ['sto-1'],
      backups: ['ams-1'],
      state: { nodeId: 'sto-1', paths: 2, backupNodeId: 'ams-1' },
    },
    {
      name: 'on, failover: the node that failed is no backup',
      opts: on,
      nodes: three(),
      ping: { direct: 80, 'fra-1': 30, 'ams-1': 40, 'sto-1': 50 },
      fail: { 'fra-1': 'node_unreachable' },
      act: () => vi.advanceTimersByTimeAsync(RETRY_GAP_MS),
      connects: ['fra-1', 'ams-1'],
      backups: ['ams-1', 'sto-1'],
      state: { nodeId: 'ams-1', paths: 2, backupNodeId: 'sto-1' },
    },
    {
      name: 'on, the service restarts: the same pair again',
      opts: on,
      act: async (r) => {
        r.events.emit('tunnel_down', 'fra-1');
        await vi.advanceTimersByTimeAsync(RETRY_GAP_MS);
      },
      connects: ['fra-1', 'fra-1'],
      backups: ['ams-1', 'ams-1'],
      state: { nodeId: 'fra-1', paths: 2, backupNodeId: 'ams-1' },
    },
  ])('connect: $name', async ({ opts, ping, nodes, fail, act, connects, backups, state }) => {
    const r = rig(ping ?? { direct: 80, 'fra-1': 30, 'ams-1': 40 }, opts, nodes);
    Object.assign(r.script.fail, fail);
    const run = r.start();
    await settle();
    await act?.(r);
    await run;
    expect([r.connects, r.backups]).toEqual([connects, backups]);
    expect(r.state()).toMatchObject({ phase: 'boosted', ...state });
    r.c.dispose();
  });

  it('a backup that did not answer: one path, its note translated for a while, then the usual line', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 }, { dualPath: true });
    r.script.dual = { ok: true, paths: 1, note: SILENT };
    setDictionary('en', dictionaryFor('en', TABLE));
    try {
      await r.start();
      expect(r.state()).toMatchObject({ phase: 'boosted', paths: 1, backupNodeId: null, note: 'The second node did not answer — packets go over one path' });
      await vi.advanceTimersByTimeAsync(NOTE_HOLD_MS - 1);
      expect(r.state().note).toBe('The second node did not answer — packets go over one path');
      await vi.advanceTimersByTimeAsync(1);
      expect(r.state().note).toBe('Boosted via FRA-1');
    } finally {
      setDictionary('ru', null);
    }
    r.c.dispose();
  });

  it('switched while boosted: the running tunnel gains and drops the backup, with no reconnect', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    await r.start();
    r.c.setOptions(on);
    await settle();
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1', paths: 2, backupNodeId: 'ams-1', note: 'Ускорено через FRA-1' });
    // The other settings handed on again are no switch.
    r.c.setOptions({ ...on, autoNode: false });
    r.c.setOptions(off);
    await settle();
    expect(r.duals).toEqual(['ams-1', null]);
    expect(r.state()).toMatchObject({ phase: 'boosted', paths: 1, backupNodeId: null });
    expect([r.connects, r.tunnel.disconnects, r.phases]).toEqual([['fra-1'], 0, ['measuring', 'connecting', 'boosted']]);
    r.c.dispose();
  });

  it('switched while the connect is out: the tunnel is switched once it is up', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    r.script.holdConnect = true;
    const run = r.start();
    await settle();
    r.c.setOptions(on);
    expect(r.duals).toEqual([]);
    r.finishConnect({ ok: true });
    await run;
    await settle();
    expect([r.backups, r.duals]).toEqual([[null], ['ams-1']]);
    expect(r.state()).toMatchObject({ phase: 'boosted', paths: 2, backupNodeId: 'ams-1' });
    r.c.dispose();
  });

  it.each<{ name: string; from: BoostOptions; reply: DualResult; state: Partial<BoostState>; note: string }>([
    { name: 'turning off fails: still two paths', from: on, reply: { ok: false, kind: 'other', error: 'Служба не отвечает' }, state: { paths: 2, backupNodeId: 'ams-1' }, note: 'Служба не отвечает' },
    { name: 'turning on fails without a text', from: off, reply: { ok: false, kind: 'service_unresponsive', error: '' }, state: { paths: 1, backupNodeId: null }, note: 'Системная ошибка' },
    { name: 'turning on, the backup silent', from: off, reply: { ok: true, paths: 1, note: SILENT }, state: { paths: 1, backupNodeId: null }, note: SILENT },
  ])('a switch that does not take: $name; the boost goes on and says why for a while', async ({ from, reply, state, note }) => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 }, from);
    await r.start();
    r.script.dual = reply;
    r.c.setOptions({ ...from, dualPath: !from.dualPath });
    await settle();
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1', ...state, note });
    await vi.advanceTimersByTimeAsync(NOTE_HOLD_MS);
    expect(r.state()).toMatchObject({ phase: 'boosted', ...state, note: 'Ускорено через FRA-1' });
    expect([r.connects, r.tunnel.disconnects, r.notices]).toEqual([['fra-1'], 0, []]);
    r.c.dispose();
  });

  it.each<{ name: string; act: (r: Rig) => Promise<unknown>; state: Partial<BoostState> }>([
    { name: 'a stop', act: (r) => r.c.stop(), state: { phase: 'idle', nodeId: null } },
    {
      name: 'a failover',
      act: async (r) => {
        r.events.emit('node_down', 'fra-1');
        await vi.advanceTimersByTimeAsync(RETRY_GAP_MS);
      },
      // fra-1 failed in this run, so ams-1 has no backup.
      state: { phase: 'boosted', nodeId: 'ams-1' },
    },
    { name: 'a newer switch', act: async (r) => r.c.setOptions(off), state: { phase: 'boosted', nodeId: 'fra-1' } },
  ])('a switch answered after $name is dropped', async ({ act, state }) => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    await r.start();
    r.script.holdDual = true;
    r.c.setOptions(on);
    await act(r);
    r.finishDual();
    await settle();
    expect(r.duals[0]).toBe('ams-1');
    expect(r.state()).toMatchObject({ ...state, paths: 1, backupNodeId: null });
    r.c.dispose();
  });
});

describe('a run against a failing network', () => {
  type Rig = ReturnType<typeof rig>;
  const switched = { kind: 'warning', title: 'Узел переключён', text: 'FRA-1 не отвечает — переключились на AMS-1' };
  const localError = (text: string) => ({ kind: 'error', title: 'Ускорение не включилось', text });
  const many = ['n1', 'n2', 'n3', 'n4', 'n5', 'n6'];

  it.each<{
    name: string;
    ping?: Pings;
    nodes?: RelayNode[];
    fail?: Record<string, ErrorKind>;
    act?: (r: Rig) => Promise<unknown>;
    state: Partial<BoostState>;
    notices: object[];
    connects: string[];
  }>([
    {
      name: 'the boosted relay dies: three lost samples with direct answering switch to the other',
      act: async (r) => {
        await ticks(5);
        r.ping['fra-1'] = null;
        // The first loss is confirmed by the next samples at once, within the tick.
        await ticks(1);
      },
      state: { phase: 'boosted', nodeId: 'ams-1', failedFrom: 'fra-1', note: 'FRA-1 не отвечает — работаем через AMS-1' },
      notices: [switched],
      connects: ['fra-1', 'ams-1'],
    },
    {
      name: 'a node that failed is trusted again once the run has held for 30 s',
      act: async (r) => {
        await ticks(5);
        r.ping['fra-1'] = null;
        await ticks(1);
        r.ping['fra-1'] = 30;
        await ticks(31);
        r.ping['ams-1'] = null;
        await ticks(1);
      },
      state: { phase: 'boosted', nodeId: 'fra-1', failedFrom: 'ams-1' },
      notices: [switched, { kind: 'warning', title: 'Узел переключён', text: 'AMS-1 не отвечает — переключились на FRA-1' }],
      connects: ['fra-1', 'ams-1', 'fra-1'],
    },
    {
      name: 'two lost samples and an answer are not a dead relay, however often',
      act: async (r) => {
        for (let i = 0; i < 5; i++) {
          r.script.drops['fra-1'] = 2;
          await ticks(2);
        }
      },
      state: { phase: 'boosted', nodeId: 'fra-1' },
      notices: [],
      connects: ['fra-1'],
    },
    {
      name: "the relay's agent stops while the tunnel still carries the game: stays boosted",
      act: async (r) => {
        r.script.agentDown.add('fra-1');
        await ticks(30);
      },
      state: { phase: 'boosted', nodeId: 'fra-1' },
      notices: [],
      connects: ['fra-1'],
    },
    {
      name: 'both relays cut: the game goes direct with one notice and no ping-pong',
      act: async (r) => {
        r.ping['fra-1'] = r.ping['ams-1'] = null;
        r.script.fail['ams-1'] = 'node_unreachable';
        await ticks(60);
      },
      state: { phase: 'node_down', nodeId: null, note: 'AMS-1 не отвечает, других узлов нет' },
      notices: [{ kind: 'error', title: 'Узел недоступен', text: 'AMS-1 не отвечает. Игра идёт напрямую.' }],
      connects: ['fra-1', 'ams-1'],
    },
    {
      name: 'the network drops while boosted and comes back: boosted again without a click',
      act: async (r) => {
        const up = { ...r.ping };
        r.ping.direct = r.ping['fra-1'] = r.ping['ams-1'] = null;
        await ticks(3);
        expect(r.state()).toMatchObject({ phase: 'offline', note: 'Нет подключения к интернету — ждём сеть' });
        // The handshake ages out meanwhile; that is no reason to fail over.
        r.events.emit('node_down', 'fra-1');
        await ticks(20);
        Object.assign(r.ping, up);
        await ticks(2);
      },
      state: { phase: 'boosted', nodeId: 'fra-1' },
      notices: [],
      connects: ['fra-1', 'fra-1'],
    },
    {
      name: 'offline from the start: boosted once the network is back',
      ping: { direct: null, 'fra-1': null, 'ams-1': null },
      act: async (r) => {
        expect(r.state().phase).toBe('offline');
        await ticks(10);
        Object.assign(r.ping, { direct: 80, 'fra-1': 30, 'ams-1': 40 });
        await ticks(2);
      },
      state: { phase: 'boosted', nodeId: 'fra-1' },
      notices: [],
      connects: ['fra-1'],
    },
    {
      name: 'the service restarts: the tunnel drops once and the same node comes back',
      act: async (r) => {
        await ticks(5);
        r.events.emit('tunnel_down', 'fra-1');
        await settle();
      },
      state: { phase: 'boosted', nodeId: 'fra-1' },
      notices: [],
      connects: ['fra-1', 'fra-1'],
    },
    {
      name: 'the service restarts, taking our tunnel: the lost samples bring the same node back, with no notice',
      act: async (r) => {
        await ticks(5);
        r.script.tunnelGone = true;
        await ticks(3);
      },
      state: { phase: 'boosted', nodeId: 'fra-1', failedFrom: null },
      notices: [],
      connects: ['fra-1', 'fra-1'],
    },
    {
      name: 'the service restarts and stops answering: a local error with one notice',
      act: async (r) => {
        await ticks(5);
        r.script.fail['fra-1'] = 'service_unresponsive';
        r.events.emit('tunnel_down', 'fra-1');
        await settle();
      },
      state: { phase: 'error', errorKind: 'service_unresponsive', nodeId: null, note: 'Служба не отвечает' },
      notices: [localError('Служба не отвечает')],
      connects: ['fra-1', 'fra-1'],
    },
    {
      name: 'the WireGuard library is missing: a local error with its own text, no failover',
      fail: { 'fra-1': 'driver_missing', 'ams-1': 'driver_missing' },
      state: { phase: 'error', errorKind: 'driver_missing', nodeId: null, note: 'Не найден wireguard.dll — переустановите приложение' },
      notices: [localError('Не найден wireguard.dll — переустановите приложение')],
      connects: ['fra-1'],
    },
    {
      name: 'both nodes refused by a busy service: one attempt, one error',
      fail: { 'fra-1': 'busy', 'ams-1': 'busy' },
      state: { phase: 'error', errorKind: 'busy' },
      notices: [localError('Служба занята')],
      connects: ['fra-1'],
    },
    {
      name: 'the access code is refused: the player is asked for it, no node is blamed',
      fail: { 'fra-1': 'node_refused' },
      state: { phase: 'error', errorKind: 'node_refused', note: 'Нет доступа к этому узлу' },
      notices: [{ kind: 'error', title: 'Нет доступа к узлу', text: 'Введите код доступа в Настройках' }],
      connects: ['fra-1'],
    },
    {
      name: 'every node unreachable: at most the cap of attempts, paced, then direct',
      nodes: many.map(node),
      ping: Object.fromEntries([['direct', 80], ...many.map((id, i) => [id, 30 + i])]),
      fail: Object.fromEntries(many.map((id) => [id, 'node_unreachable'])),
      act: () => ticks(30),
      state: { phase: 'node_down', nodeId: null, note: 'N4 не отвечает, других узлов нет' },
      notices: [{ kind: 'error', title: 'Узел недоступен', text: 'N4 не отвечает. Игра идёт напрямую.' }],
      connects: many.slice(0, MAX_ATTEMPTS),
    },
    {
      name: 'a tunnel that keeps dropping is reconnected at a measured pace, then given up',
      act: async (r) => {
        for (let i = 0; i < 6; i++) {
          r.events.emit('tunnel_down', 'fra-1');
          await ticks(4);
        }
      },
      state: { phase: 'node_down', nodeId: null },
      notices: [{ kind: 'error', title: 'Узел недоступен', text: 'FRA-1 не отвечает. Игра идёт напрямую.' }],
      connects: Array(MAX_ATTEMPTS).fill('fra-1'),
    },
  ])('$name', async ({ ping, nodes, fail, act, state, notices, connects }) => {
    const r = rig({ ...(ping ?? { direct: 80, 'fra-1': 30, 'ams-1': 40 }) }, {}, nodes);
    Object.assign(r.script.fail, fail);
    const run = r.start();
    await settle();
    await act?.(r);
    await run;
    expect(r.state()).toMatchObject(state);
    expect(r.notices).toEqual(notices);
    expect(r.connects).toEqual(connects);
    // However it went, the tunnel never changed twice within the retry gap.
    r.connectTimes.slice(1).forEach((at, i) => expect(at - r.connectTimes[i]).toBeGreaterThanOrEqual(RETRY_GAP_MS));
    // Nothing left going direct may hold the game's traffic in a tunnel.
    if (r.state().phase === 'node_down' || r.state().phase === 'error') expect(r.tunnel.node).toBeNull();
    r.c.dispose();
  });
});

describe('warm measurements', () => {
  it('a click with measurements younger than 30 s connects without measuring, and the record says so', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    r.c.setWarmTarget({ gameId: 'lol', regionId: 'euw' });
    await settle();
    expect(r.measures()).toBe(3);
    await vi.advanceTimersByTimeAsync(WARM_MS);
    expect(r.measures()).toBe(6);
    r.ping['fra-1'] = 50;
    await r.start();
    // Decided from the warm round (fra-1 at 30), not from a new one.
    expect(r.measures()).toBe(6);
    expect(r.phases).toEqual(['measuring', 'connecting', 'boosted']);
    expect(r.state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    // No warm round while a run is on.
    await vi.advanceTimersByTimeAsync(3 * WARM_MS);
    expect(r.measures()).toBe(6);
    await r.c.stop();
    expect(r.history[0]).toMatchObject({ warm: true });
    r.c.dispose();
  });

  it('a warm round still out when a run starts is not used by the next click', async () => {
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    r.c.setWarmTarget({ gameId: 'lol', regionId: 'euw' });
    await r.start();
    await r.c.stop();
    const before = r.measures();
    await r.start();
    expect(r.measures()).toBe(before + 3);
    r.c.dispose();
  });

  it.each([
    { name: 'measurements too old', wait: 31_000, target: { gameId: 'lol', regionId: 'euw' }, silent: false },
    { name: 'measurements of another region', wait: 0, target: { gameId: 'lol', regionId: 'eune' }, silent: false },
    { name: 'a round in which nothing answered', wait: 0, target: { gameId: 'lol', regionId: 'euw' }, silent: true },
  ])('measures on the click when there are none to use: $name', async ({ wait, target, silent }) => {
    const up = { direct: 80, 'fra-1': 30, 'ams-1': 40 };
    const r = rig(silent ? { direct: null, 'fra-1': null, 'ams-1': null } : { ...up });
    r.c.setWarmTarget(target);
    await settle();
    Object.assign(r.ping, up);
    // Signed out: no more warm rounds, the last one ages.
    if (wait) r.c['warmTarget'] = null;
    vi.setSystemTime(Date.now() + wait);
    const before = r.measures();
    await r.start();
    expect(r.measures()).toBe(before + 3);
    await r.c.stop();
    expect(r.history[0]?.warm ?? false).toBe(false);
    r.c.dispose();
  });
});

describe('desktop tunnel adapter', () => {
  function native(replies: Record<string, (a: Record<string, unknown>) => unknown>) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    const reports: string[] = [];
    const invoke = async <T,>(cmd: string, args: Record<string, unknown>) => {
      calls.push({ cmd, args });
      return (await (replies[cmd]?.(args) ?? null)) as T;
    };
    const t = new NativeTunnel({ invoke, clock: realClock, onlineProbe: () => '198.18.0.10', report: (line) => reports.push(line) });
    const events: string[] = [];
    for (const e of ['node_down', 'tunnel_down'] as const) t.on(e, (id) => events.push(`${e} ${id}`));
    return { t, calls, reports, events, named: (cmd: string) => calls.filter((c) => c.cmd === cmd) };
  }

  it.each([
    { name: 'handshake 181 s old', stats: { up: true, handshakeAge: 181 }, at: 5000, event: 'node_down fra-1' },
    { name: 'no handshake after 15 s', stats: { up: true, handshakeAge: null }, at: 20_000, event: 'node_down fra-1' },
    // The service lost the tunnel (it restarted): the relay is not to blame.
    { name: 'tunnel reported down', stats: { up: false, handshakeAge: 3 }, at: 5000, event: 'tunnel_down fra-1' },
    { name: 'healthy', stats: { up: true, handshakeAge: 180 }, at: null, event: null },
  ])('health watch: $name', async ({ stats, at, event }) => {
    const n = native({ tunnel_stats: () => stats, tunnel_learn: () => 2 });
    expect(await n.t.connect(node('fra-1'))).toEqual({ ok: true, paths: 1 });
    expect(n.named('tunnel_connect')[0].args).toEqual({ nodeId: 'fra-1', agent: node('fra-1').agent, groups: ['riot', 'discord'] });
    await vi.advanceTimersByTimeAsync(4999);
    expect(n.events).toEqual([]);
    await vi.advanceTimersByTimeAsync((at ?? 30_000) - 4999);
    expect(n.events).toEqual(event ? [event] : []);
    expect(n.t.current()).toBe(event ? null : 'fra-1');
    if (event) {
      // Once down, the watch and the learning loop are over.
      const before = n.calls.length;
      await vi.advanceTimersByTimeAsync(20_000);
      expect(n.calls.length).toBe(before);
    }
    await n.t.disconnect();
  });

  it('learns right away and every 3 s, counting failures as 0', async () => {
    let k = 0;
    const n = native({
      tunnel_learn: () => {
        if (++k === 2) throw new NativeError('Узел не отвечает', 'node_unreachable');
        return 3;
      },
      tunnel_stats: () => ({ up: true, handshakeAge: 1 }),
    });
    await n.t.connect(node('fra-1'));
    await vi.advanceTimersByTimeAsync(6000);
    expect(n.named('tunnel_learn')).toHaveLength(3);
    expect(n.t.learned).toBe(6);
    await n.t.disconnect();
    expect(n.named('tunnel_disconnect')).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(n.named('tunnel_learn')).toHaveLength(3);
  });

  it('keeps one learn and one stats call in flight against a stalled service, and says so once', async () => {
    const never = () => new Promise(() => {});
    const n = native({ tunnel_learn: never, tunnel_stats: never });
    await n.t.connect(node('fra-1'));
    await vi.advanceTimersByTimeAsync(60_000);
    expect([n.named('tunnel_learn').length, n.named('tunnel_stats').length]).toEqual([1, 1]);
    expect(n.reports).toEqual([expect.stringMatching(/^tunnel_learn /), expect.stringMatching(/^tunnel_stats /)]);
    await n.t.disconnect();
  });

  it('reports a failing learn once until it succeeds again (the agent stopped, the tunnel still up)', async () => {
    let agentUp = false;
    const n = native({
      tunnel_learn: () => (agentUp ? 1 : Promise.reject(new NativeError('Узел не отвечает', 'node_unreachable'))),
      tunnel_stats: () => ({ up: true, handshakeAge: 1 }),
    });
    await n.t.connect(node('fra-1'));
    await vi.advanceTimersByTimeAsync(30_000);
    expect(n.reports).toEqual(['tunnel_learn failed (node_unreachable): Узел не отвечает']);
    expect(n.events).toEqual([]);
    agentUp = true;
    await vi.advanceTimersByTimeAsync(3000);
    agentUp = false;
    await vi.advanceTimersByTimeAsync(9000);
    expect(n.reports).toHaveLength(2);
    await n.t.disconnect();
  });

  // The kind decides; only a failure of no known kind still asks the network.
  it.each([
    { name: 'access refused', error: new NativeError('Нет доступа к этому узлу', 'node_refused'), ping: 12, want: { kind: 'node_refused', error: 'Нет доступа к этому узлу' }, pinged: false },
    { name: 'driver missing', error: new NativeError('Не найден wireguard.dll — переустановите приложение', 'driver_missing'), ping: 12, want: { kind: 'driver_missing', error: 'Не найден wireguard.dll — переустановите приложение' }, pinged: false },
    { name: 'no route at all', error: new NativeError('Нет подключения', 'offline'), ping: 12, want: { kind: 'offline', error: 'Нет подключения' }, pinged: false },
    { name: 'unclassified, network up', error: new NativeError('Узел отказал (502)', 'other'), ping: 12, want: { kind: 'other', error: 'Узел отказал (502)' }, pinged: true },
    { name: 'unclassified, network down', error: 'Узел не отвечает', ping: null, want: { kind: 'offline', error: 'Узел не отвечает' }, pinged: true },
  ])('failed connect: $name', async ({ error, ping, want, pinged }) => {
    const n = native({ tunnel_connect: () => Promise.reject(error), net_ping: () => ping });
    expect(await n.t.connect(node('fra-1'))).toEqual({ ok: false, ...want });
    expect(n.named('net_ping').map((c) => c.args)).toEqual(pinged ? [{ target: '198.18.0.10', physical: true }] : []);
    expect(n.t.current()).toBeNull();
  });

  it('takes down a tunnel left by an earlier run before its first connect', async () => {
    let answer: (() => void) | null = null;
    const held = () => (answer ? null : new Promise<void>((done) => (answer = done)));
    const n = native({ tunnel_disconnect: held, tunnel_stats: () => ({ up: true, handshakeAge: 1 }) });
    void n.t.dropLeftover();
    const connected = n.t.connect(node('fra-1'));
    await settle();
    expect(n.calls.map((c) => c.cmd)).toEqual(['tunnel_disconnect']);
    answer!();
    expect(await connected).toEqual({ ok: true, paths: 1 });
    expect(n.calls.map((c) => c.cmd).slice(0, 2)).toEqual(['tunnel_disconnect', 'tunnel_connect']);
    await n.t.disconnect();
  });

  const SILENT = 'Второй узел не ответил — пакеты идут по одному каналу';
  const withBackup = { nodeId: 'fra-1', agent: node('fra-1').agent, backupNodeId: 'ams-1', backupAgent: node('ams-1').agent };

  // An older shell answers null; a reply of another shape is no promise of two paths.
  it.each([
    { name: 'an older shell', reply: null, want: { ok: true, paths: 1 } },
    { name: 'two paths', reply: { paths: 2 }, want: { ok: true, paths: 2 } },
    { name: 'one path and why', reply: { paths: 1, note: SILENT }, want: { ok: true, paths: 1, note: SILENT } },
    { name: 'a reply of another shape', reply: { paths: '2', note: 7 }, want: { ok: true, paths: 1 } },
  ])('dual path asked for on connect and while up: $name', async ({ reply, want }) => {
    const n = native({ tunnel_connect: () => reply, tunnel_dual: () => reply, tunnel_stats: () => ({ up: true, handshakeAge: 1 }) });
    expect(await n.t.connect(node('fra-1'), node('ams-1'))).toEqual(want);
    expect(await n.t.setDual(node('fra-1'), node('ams-1'))).toEqual(want);
    expect(n.named('tunnel_connect')[0].args).toEqual({ ...withBackup, groups: ['riot', 'discord'] });
    expect(n.named('tunnel_dual')[0].args).toEqual(withBackup);
    await n.t.disconnect();
  });

  it('turns duplication off by naming no backup, and a refused switch keeps the tunnel and its watch', async () => {
    const n = native({
      tunnel_dual: (a) => (a.backupNodeId ? Promise.reject(new NativeError('Узел не поддерживает двойной канал', 'other')) : { paths: 1 }),
      tunnel_stats: () => ({ up: true, handshakeAge: 1 }),
    });
    await n.t.connect(node('fra-1'), null);
    expect(n.named('tunnel_connect')[0].args).toEqual({ nodeId: 'fra-1', agent: node('fra-1').agent, groups: ['riot', 'discord'] });
    expect(await n.t.setDual(node('fra-1'), null)).toEqual({ ok: true, paths: 1 });
    expect(n.named('tunnel_dual')[0].args).toEqual({ nodeId: 'fra-1', agent: node('fra-1').agent });
    expect(await n.t.setDual(node('fra-1'), node('ams-1'))).toEqual({ ok: false, kind: 'other', error: 'Узел не поддерживает двойной канал' });
    expect(n.t.current()).toBe('fra-1');
    await vi.advanceTimersByTimeAsync(5000);
    expect(n.named('tunnel_stats')).toHaveLength(1);
    expect(n.named('tunnel_disconnect')).toEqual([]);
    await n.t.disconnect();
  });

  it('a node without agent or key fails at once as unreachable', async () => {
    const n = native({});
    expect(await n.t.connect({ ...node('fra-1'), publicKey: null })).toMatchObject({ ok: false, kind: 'node_unreachable' });
    expect(n.calls).toEqual([]);
  });
});

describe('desktop route probe', () => {
  function probeOver(reply: (cmd: string, args: Record<string, unknown>) => unknown) {
    const calls: { cmd: string; args: Record<string, unknown> }[] = [];
    const state = { current: null as string | null };
    const probe = createNativeProbe({
      invoke: async <T,>(cmd: string, args: Record<string, unknown>) => {
        calls.push({ cmd, args });
        return (await reply(cmd, args)) as T;
      },
      clock: realClock,
      nodes: () => [node('fra-1'), { ...node('sto-1'), agent: undefined }],
      current: () => state.current,
      directTarget: () => '198.18.0.10',
    });
    return { probe, calls, state };
  }

  it('pings the endpoint outside the tunnel and the in-tunnel address inside, adding the cached node probe', async () => {
    let probeReply: number | null = null;
    const { probe, calls, state } = probeOver((cmd, args) => (cmd === 'node_probe' ? probeReply : args.target === '198.18.0.10' ? 41 : 12.4));
    expect(await probe.sample('direct', 'fra')).toEqual({ ms: 41, reached: true });
    // The probe's null is cached too, so the node's route stays silent for 20 s while its path answers.
    expect(await probe.sample('fra-1', 'fra')).toEqual({ ms: null, reached: true });
    probeReply = 20;
    expect(await probe.sample('fra-1', 'fra')).toEqual({ ms: null, reached: true });
    vi.setSystemTime(Date.now() + 20_000);
    // Once old, the last value answers while a fresh one is asked for.
    expect(await probe.sample('fra-1', 'fra')).toEqual({ ms: null, reached: true });
    await settle();
    expect(await probe.sample('fra-1', 'fra')).toEqual({ ms: 32, reached: true });
    state.current = 'fra-1';
    expect(await probe.sample('fra-1', 'fra')).toEqual({ ms: 32, reached: true });
    expect(await probe.sample('sto-1', 'fra')).toEqual({ ms: null, reached: false });
    const pings = calls.filter((c) => c.cmd === 'net_ping').map((c) => c.args);
    expect(pings).toEqual([
      { target: '198.18.0.10', physical: true },
      { target: '198.18.3.2', physical: true },
      { target: '198.18.3.2', physical: true },
      { target: '198.18.3.2', physical: true },
      { target: '198.18.3.2', physical: true },
      { target: '10.66.0.1', physical: false },
    ]);
    expect(calls.filter((c) => c.cmd === 'node_probe')).toHaveLength(2);
  });

  it('a silent relay is a lost sample at once, with one agent probe out for all who ask', async () => {
    const { probe, calls } = probeOver((cmd) => (cmd === 'node_probe' ? new Promise(() => {}) : null));
    const samples = await Promise.all([probe.sample('fra-1', 'fra'), probe.sample('fra-1', 'fra'), probe.sample('fra-1', 'fra')]);
    expect(samples).toEqual(Array(3).fill({ ms: null, reached: false }));
    expect(calls.filter((c) => c.cmd === 'node_probe')).toHaveLength(1);
  });
});

describe('page configuration', () => {
  it('takes nodes, direct targets and the online probe from the shell, else the built-in ones', () => {
    const config = {
      nodes: [{ id: 'ams-1', endpoint: '198.18.6.2:51820', publicKey: 'k', subnet: '10.67.0.0/24', agent: 'http://a', city: 'Амстердам' }, { id: 'bad' }, 'junk'],
      directTargets: { ams: '198.18.0.10', fra: 'not-an-address' },
      onlineProbe: '198.18.0.10',
    };
    expect(catalogueNodes(config)).toEqual([
      { id: 'ams-1', code: 'AMS-1', city: 'Амстердам', country: '', endpoint: '198.18.6.2:51820', publicKey: 'k', subnet: '10.67.0.0/24', agent: 'http://a', load: 0, online: true },
    ]);
    // The node file may carry the addresses too.
    const file = { nodes: { nodes: config.nodes, directTargets: { fra: '198.18.0.11' }, onlineProbe: '198.18.0.12' } };
    expect(catalogueNodes(file).map((n) => n.id)).toEqual(['ams-1']);
    expect(directTarget('fra', file)).toBe('198.18.0.11');
    expect(onlineProbe(file)).toBe('198.18.0.12');
    expect(catalogueNodes({}).map((n) => n.id)).toEqual(['fra-1', 'sto-1']);
    expect(directTarget('ams', config)).toBe('198.18.0.10');
    // A bad override is ignored; a location with no entry of its own uses the one of "ams".
    expect(directTarget('fra', config)).not.toBe('not-an-address');
    expect(directTarget('msk', config)).toBe('198.18.0.10');
    expect(onlineProbe(config)).toBe('198.18.0.10');
    expect(onlineProbe({})).toBe('1.1.1.1');
  });
});

describe('application actions', () => {
  it('a region change restarts the boost with it; stop files the run first of at most 200, saved with the profile', async () => {
    const { app, resetUserState } = await import('../../src/store/state');
    const { installController, selectRegion, toggleBoost, selectNode } = await import('../../src/boost/app');
    const { fakeBridge } = await import('./fake-bridge');
    fakeBridge();
    localStorage.clear();
    resetUserState();
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    app.nodes.value = [node('fra-1'), node('ams-1')];
    app.history.value = Array.from({ length: 200 }, (_, i) => ({ id: `old${i}`, gameId: 'lol', nodeId: 'fra-1', startedAt: 0, endedAt: 1, avgBoost: 1, avgDirect: 2, spikesAvoided: 0 }));
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    r.c.dispose();
    const c = installController(r.c['d'].tunnel, r.c['d'].probe);
    await toggleBoost();
    expect(app.boost.value).toMatchObject({ phase: 'boosted', regionId: 'euw', nodeId: 'fra-1' });
    r.geos.length = 0;
    await selectRegion('lol', 'eune');
    expect(app.boost.value).toMatchObject({ phase: 'boosted', regionId: 'eune' });
    expect(new Set(r.geos)).toEqual(new Set(['fra']));
    await selectNode('ams-1');
    expect(app.settings.value).toMatchObject({ autoNode: false, preferredNode: 'ams-1' });
    expect(app.boost.value.nodeId).toBe('ams-1');
    await ticks(2);
    await toggleBoost();
    expect(c.isActive()).toBe(false);
    // The run cut short by the region change never took a node ping, so it is not filed.
    expect(app.history.value).toHaveLength(200);
    expect(app.history.value[0]).toMatchObject({ gameId: 'lol', nodeId: 'ams-1', avgBoost: 40, avgDirect: 80 });
    expect(app.history.value.at(-1)!.id).toBe('old198');
    const saved = JSON.parse(localStorage.getItem('tk.profile.u1')!);
    expect(saved.history[0].id).toBe(app.history.value[0].id);
    c.dispose();
  });

  it('a boost asked for right after sign-in waits for the node tokens', async () => {
    const { app, resetUserState } = await import('../../src/store/state');
    const { installController, toggleBoost } = await import('../../src/boost/app');
    const { enterAsUser } = await import('../../src/store/session');
    const { fakeBridge } = await import('./fake-bridge');
    let answer: (v: unknown) => void = () => {};
    const bridge = fakeBridge({
      api_call: (a) => (a.path === '/v1/nodes' ? new Promise((done) => (answer = done)) : null),
      games_detect: () => [],
    });
    localStorage.clear();
    resetUserState();
    const r = rig({ direct: 80, 'fra-1': 30, 'ams-1': 40 });
    r.c.dispose();
    const c = installController(r.c['d'].tunnel, r.c['d'].probe);
    await enterAsUser({ id: 'u1', nickname: 'P', createdAt: 0, accounts: [] }, 'tok');
    app.nodes.value = [node('fra-1'), node('ams-1')];
    const started = toggleBoost();
    await settle();
    expect([app.boost.value.phase, r.geos.length]).toEqual(['idle', 0]);
    answer({ nodes: [{ id: 'fra-1', token: 'x' }] });
    await started;
    expect(bridge.named('set_node_tokens')[0].args).toEqual({ tokens: { 'fra-1': 'x' } });
    expect(app.boost.value).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    c.dispose();
  });
});

describe('a relay cut off while boosted, over the desktop adapters', () => {
  // The network as the desktop's commands see it, with the times the native side
  // takes: a silent host costs a ping its whole 1.5 s, a silent agent costs the
  // node probe and learning their 15 s, and the last handshake stops getting
  // younger when the relay itself is cut.
  function network() {
    let cut: { what: 'relay' | 'agent'; at: number } | null = null;
    let up = '';
    const after = <T,>(ms: number, value: T) => new Promise<T>((done) => setTimeout(() => done(value), ms));
    const fail = (ms: number) => new Promise((_, no) => setTimeout(() => no(new NativeError('Узел не отвечает', 'node_unreachable')), ms));
    const relayDown = () => cut?.what === 'relay';
    const agentDown = () => cut !== null;
    const pings: Record<string, number> = { '198.18.0.10': 61, '198.18.3.2': 10, '10.66.0.1': 10, '198.18.6.2': 15, '10.67.0.1': 15 };
    const invoke = async <T,>(cmd: string, args: Record<string, unknown>): Promise<T> => {
      const fra = args.nodeId === 'fra-1' || args.target === '198.18.3.2' || args.target === '10.66.0.1';
      switch (cmd) {
        case 'net_ping':
          return (fra && relayDown() ? after(1500, null) : after(pings[args.target as string] ?? 1500, pings[args.target as string] ?? null)) as Promise<T>;
        case 'node_probe':
          return (fra && agentDown() ? fail(15_000) : after(30, fra ? 20 : 25)) as Promise<T>;
        case 'tunnel_connect':
          if (fra && relayDown()) return fail(15_000) as Promise<T>;
          up = args.nodeId as string;
          return after(90, null) as Promise<T>;
        case 'tunnel_stats': {
          const stale = up === 'fra-1' && relayDown();
          return after(5, { up: true, handshakeAge: stale ? 100 + Math.floor((Date.now() - cut!.at) / 1000) : 5 }) as Promise<T>;
        }
        case 'tunnel_learn':
          return (fra && agentDown() ? fail(15_000) : after(5, 0)) as Promise<T>;
        default:
          return after(5, null) as Promise<T>;
      }
    };
    return { invoke, cut: (what: 'relay' | 'agent') => (cut = { what, at: Date.now() }) };
  }

  it.each([
    // Long before the handshake (100 s old at the cut) would pass 180 s, and
    // without measuring the dead relay again: the stored measurements name ams-1.
    { name: 'the relay cut: switches to the other', cut: 'relay' as const, dualPath: false, node: 'ams-1', switched: true, reports: 0 },
    { name: 'the relay cut, dual path: switches to the other', cut: 'relay' as const, dualPath: true, node: 'ams-1', switched: true, reports: 0 },
    // Its agent's 15 s time-outs must not make a relay that carries the game look dead.
    { name: 'only its agent stopped: stays, learning reported once', cut: 'agent' as const, dualPath: false, node: 'fra-1', switched: false, reports: 1 },
  ])('$name', async ({ cut, dualPath, node: want, switched, reports }) => {
    const net = network();
    const lines: string[] = [];
    const nodes = [node('fra-1'), { ...node('ams-1'), agent: 'http://198.18.6.2:9000' }];
    const tunnel = new NativeTunnel({ invoke: net.invoke, clock: realClock, onlineProbe: () => '198.18.0.10', report: (l) => lines.push(l) });
    const probe = createNativeProbe({ invoke: net.invoke, clock: realClock, nodes: () => nodes, current: () => tunnel.current(), directTarget: () => '198.18.0.10' });
    const { c, phases, state, notices } = watched(tunnel, probe, nodes);
    const started = c.start('lol', { autoNode: true, preferredNode: 'fra-1', dualPath, regionId: 'euw' });
    await vi.advanceTimersByTimeAsync(5000);
    await started;
    expect(state()).toMatchObject({ phase: 'boosted', nodeId: 'fra-1' });
    await vi.advanceTimersByTimeAsync(30_000);
    const mark = phases.length;
    net.cut(cut);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state()).toMatchObject({ phase: 'boosted', nodeId: want });
    expect(phases.slice(mark)).toEqual(switched ? ['switching', 'boosted'] : []);
    await vi.advanceTimersByTimeAsync(80_000);
    expect(state()).toMatchObject({ phase: 'boosted', nodeId: want });
    expect(notices).toHaveLength(switched ? 1 : 0);
    expect(lines).toHaveLength(reports);
    // Samples keep coming.
    const last = state().samples.at(-1)!.t;
    await vi.advanceTimersByTimeAsync(10_000);
    expect(state().samples.at(-1)!.t).toBeGreaterThan(last);
    c.dispose();
    const down = tunnel.disconnect();
    await vi.advanceTimersByTimeAsync(10);
    await down;
  });
});
