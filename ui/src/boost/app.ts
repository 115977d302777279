import { effect } from '@preact/signals';
import { gameById, regionOf } from '../catalog/games';
import { invoke, isSimulated } from '../native/bridge';
import { traceLine } from '../native/trace';
import { notify } from '../store/notify';
import { HISTORY_KEEP, saveProfile } from '../store/profile';
import { applyBoostSettings, nodeAccessReady } from '../store/session';
import { app } from '../store/state';
import { randomHex } from '../store/storage';
import type { RouteStats } from '../store/types';
import { groupsFor, installBoost } from './index';
import { BoostController, geoOf, realClock, type RouteProbe, type TunnelAdapter } from './controller';
import { directTarget, onlineProbe } from './config';
import { shownVerdict, VERDICT_FLASH_MS, type Verdict } from './verdict';
import { createNativeProbe, NativeTunnel } from './native';

export const SERVERS_SAMPLES = 10;

let ctl: BoostController | null = null;
let stopWarmFollow: (() => void) | null = null;

/** The running controller (null before start-up). */
export function controller(): BoostController | null {
  return ctl;
}

/** Builds the controller over the given tunnel and probe and hands it to the shell. */
export function installController(tunnel: TunnelAdapter, probe: RouteProbe): BoostController {
  ctl?.dispose();
  stopWarmFollow?.();
  const c = new BoostController({
    tunnel,
    probe,
    clock: realClock,
    randomHex,
    nodes: () => app.nodes.value,
    state: app.boost,
    notify: (kind, title, text, persist) => void notify(kind, title, text, persist),
    record: (run) => {
      app.history.value = [run, ...app.history.value].slice(0, HISTORY_KEEP);
      saveProfile();
      flashVerdict(run.verdict ?? null);
    },
  });
  ctl = c;
  let hideVerdict: (() => void) | null = null;
  function flashVerdict(v: Verdict | null): void {
    hideVerdict?.();
    shownVerdict.value = v ? { kind: v.kind, gain: Math.round(v.gain) } : null;
    hideVerdict = v ? realClock.after(VERDICT_FLASH_MS, () => (shownVerdict.value = null)) : null;
  }
  installBoost({
    toggle: () => void toggleBoost(),
    stop: () => c.stop(),
    isActive: () => c.isActive(),
    setOptions: (o) => c.setOptions(o),
    setGroups: (g) => tunnel.setGroups(g),
    setNodes: (n) => (app.nodes.value = [...n]),
  });
  applyBoostSettings();
  stopWarmFollow = followWarmTarget(c);
  return c;
}

/**
 * Keeps the controller's warm measurements aimed at the game a click would boost,
 * once signed in and the node tokens are handed over (before them every node
 * refuses its probe, and the probe keeps that answer for a while).
 */
function followWarmTarget(c: BoostController): () => void {
  let turn = 0;
  const stop = effect(() => {
    const mine = ++turn;
    if (!app.user.value) {
      c.setWarmTarget(null);
      return;
    }
    const g = gameById(app.selectedGame.value);
    const target = { gameId: g.id, regionId: regionOf(g, app.settings.value.gameRegions).id };
    void nodeAccessReady().then(() => mine === turn && c.setWarmTarget(target));
  });
  return () => {
    stop();
    c.setWarmTarget(null);
  };
}

/** Chooses the desktop's commands or the simulator and installs the controller. */
export async function startBoost(): Promise<void> {
  if (isSimulated()) {
    const { simAdapters } = await import('../sim/boost');
    const { tunnel, probe } = simAdapters();
    installController(tunnel, probe);
    return;
  }
  const tunnel = new NativeTunnel({
    invoke: (cmd, args) => invoke(cmd, args),
    clock: realClock,
    onlineProbe: () => onlineProbe(),
    // For whoever reads the desktop's log: the player sees the effect in the samples.
    report: (line) => {
      console.warn(`boost: ${line}`);
      traceLine(`boost: ${line}`);
    },
  });
  const probe = createNativeProbe({
    invoke: (cmd, args) => invoke(cmd, args),
    clock: realClock,
    nodes: () => app.nodes.value,
    current: () => tunnel.current(),
    directTarget: (geo) => directTarget(geo),
  });
  void tunnel.dropLeftover();
  installController(tunnel, probe);
}

/** Button, Alt+B and the tray item. */
export async function toggleBoost(): Promise<void> {
  const c = ctl;
  if (!c) return;
  if (c.isActive()) return c.stop();
  await nodeAccessReady();
  if (c.isActive()) return;
  const s = app.settings.value;
  const g = gameById(app.selectedGame.value);
  applyBoostSettings();
  await c.start(g.id, { autoNode: s.autoNode, preferredNode: s.preferredNode, dualPath: s.dualPath, regionId: regionOf(g, s.gameRegions).id });
}

/** The player picks a node: it becomes the preferred one and automatic choice goes off. */
export async function selectNode(nodeId: string): Promise<void> {
  app.settings.value = { ...app.settings.value, preferredNode: nodeId, autoNode: false };
  saveProfile();
  applyBoostSettings();
  await ctl?.selectNode(nodeId);
}

export async function forceBoost(): Promise<void> {
  await ctl?.forceBoost();
}

/** A new region for a game; the boost of that game starts over with it. */
export async function selectRegion(gameId: string, regionId: string): Promise<void> {
  const s = app.settings.value;
  app.settings.value = { ...s, gameRegions: { ...s.gameRegions, [gameId]: regionId } };
  saveProfile();
  const c = ctl;
  if (c?.isActive() && c.value.gameId === gameId) {
    await c.stop();
    await toggleBoost();
  }
}

/** Every route to the selected game's region, 10 samples each (servers screen). */
export async function measureRoutes(n = SERVERS_SAMPLES): Promise<RouteStats[]> {
  const c = ctl;
  if (!c) return [];
  const g = gameById(app.selectedGame.value);
  return c.measureAll(geoOf(g.id, regionOf(g, app.settings.value.gameRegions).id), n);
}

export interface GainResult {
  direct: number | null;
  best: string | null;
  gain: number | null;
}

/** "Проверить выигрыш": how much the best node would save right now. */
export async function pingTest(): Promise<GainResult> {
  const m = await measureRoutes(SERVERS_SAMPLES);
  const direct = m.find((x) => x.nodeId === 'direct')?.avg ?? null;
  let best: RouteStats | null = null;
  for (const x of m) if (x.nodeId !== 'direct' && x.avg !== null && (best === null || x.avg < best.avg!)) best = x;
  return {
    direct: direct === null ? null : Math.round(direct),
    best: best?.nodeId ?? null,
    gain: direct !== null && best ? Math.round(direct - best.avg!) : null,
  };
}

export { groupsFor };
