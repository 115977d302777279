import { options, render } from 'preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { inPeriod, lastSevenDays, summarizeRuns } from '../../src/boost/history';
import { orderRoutes } from '../../src/screens/Servers';
import { Pill } from '../../src/components/Pill';
import { MainScreen } from '../../src/screens/Boost';
import { Settings } from '../../src/screens/Settings';
import { desktopCaps, readCaps } from '../../src/store/desktop-caps';
import { app, resetUserState } from '../../src/store/state';
import { initialBoost, type BoostState, type PingSample, type SessionRecord } from '../../src/store/types';
import { overlayData, type OverlayData } from '../../src/store/bridge-rules';
import { fakeBridge } from './fake-bridge';

const H = 3_600_000;
const run = (startedAt: number, len: number, avgBoost: number, avgDirect: number, spikesAvoided = 0): SessionRecord => ({
  id: `ses_${startedAt}`,
  gameId: 'lol',
  nodeId: 'fra-1',
  startedAt,
  endedAt: startedAt + len,
  avgBoost,
  avgDirect,
  spikesAvoided,
});

describe('history summary', () => {
  const now = new Date(2026, 2, 15, 12, 0).getTime();

  it('weights the means by run length and keeps only runs that ended in the period', () => {
    const runs = [run(now - 2 * H, H, 30, 60, 2), run(now - 5 * H, 3 * H, 40, 50, 1), run(now - 9 * 24 * H, H, 99, 99, 7)];
    const week = inPeriod(runs, 7, now);
    expect(week).toHaveLength(2);
    expect(summarizeRuns(week)).toEqual({ count: 2, totalMs: 4 * H, avgBoost: 38, avgDirect: 53, spikes: 3 });
    expect(inPeriod(runs, 30, now)).toHaveLength(3);
    // A zero-length run still counts with weight 1.
    expect(summarizeRuns([run(now, 0, 20, 40)])).toMatchObject({ avgBoost: 20, avgDirect: 40, totalMs: 0 });
    expect(summarizeRuns([])).toEqual({ count: 0, totalMs: 0, avgBoost: null, avgDirect: null, spikes: 0 });
  });

  it('places runs on the local day they started, across midnight', () => {
    const lateYesterday = new Date(2026, 2, 14, 23, 30).getTime();
    const bars = lastSevenDays([run(lateYesterday, 2 * H, 30, 60), run(new Date(2026, 2, 9, 0, 0).getTime(), H, 10, 20)], now);
    expect(bars.map((b) => new Date(b.day).getDate())).toEqual([9, 10, 11, 12, 13, 14, 15]);
    expect(bars[5]).toMatchObject({ boost: 30, direct: 60 });
    expect(bars[6]).toMatchObject({ boost: null, direct: null });
    expect(bars[0]).toMatchObject({ boost: 10, direct: 20 });
  });
});

describe('servers order', () => {
  it('lists direct first, then answering nodes fastest first, then the silent ones', () => {
    const m = [
      { nodeId: 'sto-1', avg: null, jitter: 0, loss: 1 },
      { nodeId: 'ams-1', avg: 40, jitter: 1, loss: 0 },
      { nodeId: 'direct', avg: 60, jitter: 2, loss: 0 },
      { nodeId: 'fra-1', avg: 31, jitter: 1, loss: 0 },
    ];
    expect(orderRoutes(m, app.nodes.value).map((r) => r.stats.nodeId)).toEqual(['direct', 'fra-1', 'ams-1', 'sto-1']);
  });
});

describe('overlay pill', () => {
  let root: HTMLElement;
  beforeEach(() => {
    root = document.createElement('div');
    document.body.append(root);
  });
  afterEach(() => root.remove());

  const draw = (d: Partial<OverlayData>) => {
    render(<Pill data={{ phase: 'boosted', ping: 42, direct: 65, node: 'FRA-1', opacity: 80, corner: 0, ...d }} />, root);
    const q = (s: string) => root.querySelector<HTMLElement>(s)!;
    return {
      bg: q('.pill').getAttribute('style')!.replace(/\s/g, ''),
      dot: q('.pill-dot').style.background,
      ping: q('.pill-ping').textContent,
      pingColour: q('.pill-ping').style.color,
      label: q('.pill-label').textContent,
      gain: root.querySelector('.pill-gain')?.textContent ?? null,
      dual: root.querySelector('.pill-dual')?.textContent ?? null,
    };
  };

  it.each([
    { name: 'boosted with a gain', d: {}, want: { dot: '#4ade80', ping: '42', pingColour: '#4ade80', label: 'FRA-1-23', gain: '-23', dual: null } },
    { name: 'boosted over two paths', d: { paths: 2 }, want: { label: 'FRA-1×2-23', dual: '×2' } },
    { name: 'boosted, slower than direct: no gain', d: { direct: 30 }, want: { label: 'FRA-1', gain: null } },
    { name: 'direct faster without a node ping', d: { phase: 'direct_faster' as const, ping: null, direct: 35, node: null }, want: { dot: '#fbbf24', ping: '—', pingColour: '#a1a1a1', label: 'Напрямую' } },
    { name: 'exactly 60 is amber', d: { ping: 60 }, want: { pingColour: '#fbbf24' } },
    { name: 'exactly 100 is red', d: { ping: 100 }, want: { pingColour: '#f87171' } },
    { name: 'offline', d: { phase: 'offline' as const, node: null }, want: { label: 'Нет сети' } },
    { name: 'node down says it is connecting', d: { phase: 'node_down' as const, node: null }, want: { label: 'Подключаемся…' } },
  ])('$name', ({ d, want }) => {
    const got = draw(d);
    const norm = (c: string) => c.replace(/rgb\((\d+), (\d+), (\d+)\)/, (_, r, g, b) => `#${[r, g, b].map((x: string) => Number(x).toString(16).padStart(2, '0')).join('')}`);
    expect({ ...got, dot: norm(got.dot), pingColour: norm(got.pingColour) }).toMatchObject(want);
    expect(got.bg).toContain('rgba(10,10,10,0.80)');
  });

  it.each<{ name: string; b: Partial<BoostState>; dual: boolean }>([
    { name: 'boosted over two paths', b: { phase: 'boosted', paths: 2, backupNodeId: 'ams-1' }, dual: true },
    { name: 'boosted over one', b: { phase: 'boosted', paths: 1 }, dual: false },
    { name: 'switching away from two', b: { phase: 'switching', paths: 2, backupNodeId: 'ams-1' }, dual: false },
  ])('from the boost state, ×2 only while boosted over two paths: $name', ({ b, dual }) => {
    const data = overlayData({ ...initialBoost(), nodeId: 'fra-1', ...b }, 80, 0);
    expect(data.paths).toBe(dual ? 2 : undefined);
    expect(draw(data).dual).toBe(dual ? '×2' : null);
  });
});

describe('boost screen redraws', () => {
  it('a new sample redraws the chart and the tiles, not the whole screen', async () => {
    fakeBridge();
    resetUserState();
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    const sample = (i: number): PingSample => ({ t: i * 1000, boost: 30 + (i % 3), direct: 60, boostProbed: true });
    app.boost.value = { ...initialBoost(), phase: 'boosted', gameId: 'lol', regionId: 'euw', nodeId: 'fra-1', startedAt: 0, samples: [sample(0), sample(1)] };
    const root = document.createElement('div');
    document.body.append(root);
    render(<MainScreen />, root);
    const counts = new Map<string, number>();
    const prev = options.diffed;
    options.diffed = (vnode) => {
      const name = typeof vnode.type === 'function' ? vnode.type.name : '';
      if (name) counts.set(name, (counts.get(name) ?? 0) + 1);
      prev?.(vnode);
    };
    try {
      app.boost.value = { ...app.boost.value, samples: [...app.boost.value.samples, sample(2)] };
      await new Promise((r) => setTimeout(r, 20));
    } finally {
      options.diffed = prev;
    }
    expect(counts.get('PingChart')).toBe(1);
    expect(counts.get('PingTile')).toBe(1);
    for (const whole of ['MainScreen', 'Header', 'BoostControl', 'RouteCard']) expect(counts.get(whole) ?? 0).toBe(0);
    render(null, root);
    root.remove();
  });
});

describe('boost screen over two paths', () => {
  it.each([
    { paths: 2, backupNodeId: 'ams-1', badge: '×2', sub: 'Пакеты идут ещё и через AMS-1 — меньше потерь' },
    { paths: 1, backupNodeId: null, badge: null, sub: 'Дублирует пакеты через 2 узла: меньше потерь, ×2 трафика' },
  ])('paths $paths: badge $badge beside the node', ({ paths, backupNodeId, badge, sub }) => {
    fakeBridge();
    resetUserState();
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    app.nodes.value = [
      { id: 'fra-1', code: 'FRA-1', city: 'Франкфурт', country: 'DE', endpoint: '198.18.3.2:51820', publicKey: 'k', subnet: '10.66.0.0/24', agent: 'http://a', load: 0, online: true },
      { id: 'ams-1', code: 'AMS-1', city: 'Амстердам', country: 'NL', endpoint: '198.18.6.2:51820', publicKey: 'k', subnet: '10.67.0.0/24', agent: 'http://b', load: 0, online: true },
    ];
    app.boost.value = { ...initialBoost(), phase: 'boosted', gameId: 'lol', regionId: 'euw', nodeId: 'fra-1', paths, backupNodeId, startedAt: 0 };
    const root = document.createElement('div');
    document.body.append(root);
    render(<MainScreen />, root);
    expect(root.querySelector('.rd-stop.node')?.textContent).toBe(`FRA-1${badge ?? ''}`);
    expect(root.textContent).toContain(sub);
    render(null, root);
    root.remove();
  });
});

describe("settings: the desktop's hotkeys and overlay", () => {
  const cell = (root: HTMLElement, id: string) => root.querySelector(`[data-hotkey="${id}"]`)?.textContent ?? null;

  it.each([
    { name: 'Windows or the browser (the desktop does not say)', caps: null, boost: 'AltB', window: 'AltG', overlay: 'Маленькая плашка в углу экрана' },
    { name: 'X11 key grabs', caps: { hotkeys: { mode: 'x11', keys: {} }, overlay: true }, boost: 'AltB', window: 'AltG', overlay: 'Маленькая плашка в углу экрана' },
    {
      name: 'the portal with the keys the user chose',
      caps: { hotkeys: { mode: 'portal', keys: { 'toggle-boost': 'Ctrl+Shift+F9', 'show-window': '' } }, overlay: true },
      boost: 'CtrlShiftF9',
      window: 'Клавиши назначает рабочий стол',
      overlay: 'Маленькая плашка в углу экрана',
    },
    { name: 'the portal still binding', caps: { hotkeys: { mode: 'pending', keys: {} }, overlay: true }, boost: 'Ждём ответа рабочего стола', window: 'Ждём ответа рабочего стола', overlay: 'Маленькая плашка в углу экрана' },
    {
      name: 'neither grabs nor a portal, no layer shell',
      caps: { hotkeys: { mode: 'none', keys: {} }, overlay: false },
      boost: 'Недоступно на этом рабочем столе',
      window: 'Недоступно на этом рабочем столе',
      overlay: 'Оверлей недоступен на этом рабочем столе',
    },
  ])('$name', ({ caps, boost, window, overlay }) => {
    fakeBridge();
    resetUserState();
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    desktopCaps.value = readCaps(caps);
    const root = document.createElement('div');
    document.body.append(root);
    render(<Settings />, root);
    expect(cell(root, 'toggle-boost')).toBe(boost);
    expect(cell(root, 'show-window')).toBe(window);
    expect(root.textContent).toContain(overlay);
    render(null, root);
    root.remove();
    desktopCaps.value = null;
  });
});
