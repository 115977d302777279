import { effect } from '@preact/signals';
import { boost } from '../boost';
import { fmtNum, fmtRate } from '../format';
import { msg, t, tBackend } from '../i18n';
import { call, CommandError } from '../native/commands';
import type { GameModeSnapshot, NetProc, NicSnapshot, NicState, PcFacts, ProcEntry, ResourceReport, SysArgs, SysCommand, SysResult, WifiInfo } from '../native/types';
import { isLinux, osFamily } from '../platform';
import { buildCheck, type FixId } from '../rules/pccheck';
import { groupHogs, netHogs, reuseRows, shallowEqual, type GroupTab } from '../rules/optimize';
import { withBusy } from './busy';
import { navHooks } from './nav';
import { notify } from './notify';
import { saveProfile } from './profile';
import { sessionHooks } from './session';
import { setSetting } from './settings';
import { app } from './state';
import { KEYS, readJson, remove, writeJson } from './storage';
import { GAME_MODE_ITEMS, type GameModeItem } from './types';

export const WATCH_MS = 2000;
export const NET_ROWS_MAX = 14;

/** Titles of the game mode items, in their fixed order. */
export const GAME_MODE_TEXTS: Readonly<Record<GameModeItem, [string, string]>> = {
  power: [msg('Высокая производительность'), msg('План питания на время игры')],
  updates: [msg('Пауза обновлений Windows'), msg('Не качают в фоне во время игры')],
  launchers: [msg('Пауза лаунчеров и облаков'), msg('Steam, Epic, OneDrive, Dropbox')],
  gamebar: [msg('Без записи Game Bar'), msg('Фоновая запись отнимает FPS')],
  priority: [msg('Приоритет игре'), msg('Процессор в первую очередь игре')],
  memory: [msg('Очистка памяти'), msg('Освобождаем кэш Windows перед игрой')],
};

/** Game Bar exists only on Windows; Linux never offers or sends it. */
export function gameModeItemsShown(): GameModeItem[] {
  return GAME_MODE_ITEMS.filter((id) => id !== 'gamebar' || osFamily.value === 'windows');
}

function enabledGameModeItems(): GameModeItem[] {
  const on = app.settings.value.gameModeItems;
  return gameModeItemsShown().filter((id) => on.includes(id));
}

async function sys<C extends SysCommand>(cmd: C, args: SysArgs<C> = {} as SysArgs<C>): Promise<SysResult<C>> {
  return call<SysResult<C>>(cmd, args as Record<string, unknown>);
}

async function sysOr<C extends SysCommand>(cmd: C, fallback: SysResult<C>): Promise<SysResult<C>> {
  try {
    return await sys(cmd);
  } catch {
    return fallback;
  }
}

const failText = (e: unknown, fallback: string) => (e instanceof CommandError && e.message ? e.message : t(fallback));

export function boostRunning(): boolean {
  return app.boost.value.phase !== 'idle' || boost().isActive();
}

// ---------------------------------------------------------------- network watch

/** Bumped at every start and stop of the watch: a refresh of an older one writes nothing. */
let generation = 0;
let watchTimer: ReturnType<typeof setInterval> | null = null;
let running: Promise<void> | null = null;
let again = false;

const isWifi = (v: unknown): v is WifiInfo => !!v && typeof v === 'object' && typeof (v as WifiInfo).signal === 'number';

async function refreshOnce(gen: number): Promise<void> {
  const s = app.sys;
  const conn = await sysOr('sys_connection', null as never);
  const connection = conn === 'ethernet' || conn === 'wifi' ? conn : null;
  const wifiRaw = connection === 'wifi' ? await sysOr('sys_wifi', null) : null;
  const res = app.route.value === 'optimize' ? await sysOr('sys_resources', null as never) : undefined;
  if (gen !== generation) return;
  s.connection.value = connection;
  const wifi = isWifi(wifiRaw) ? wifiRaw : null;
  if (!(wifi && s.wifi.value && shallowEqual(wifi, s.wifi.value))) s.wifi.value = wifi;
  if (res !== undefined) s.res.value = mergeResources(s.res.value, res);

  try {
    const rows = await sys('sys_net_processes');
    if (gen !== generation) return;
    s.procs.value = reuseRows(s.procs.value, Array.isArray(rows) ? rows.slice(0, NET_ROWS_MAX) : [], (r) => r.pid);
    s.error.value = null;
  } catch (e) {
    if (gen !== generation) return;
    s.error.value = failText(e, 'Не удалось получить список программ');
  }
}

function mergeResources(prev: ResourceReport | null, next: ResourceReport | null): ResourceReport | null {
  if (!next || !Array.isArray(next.procs)) return null;
  const procs = reuseRows(prev?.procs ?? [], next.procs, (g: ProcEntry) => g.key);
  const merged = { ...next, procs };
  return prev && shallowEqual(prev, merged) ? prev : merged;
}

/**
 * One refresh at a time: a call while one runs asks for one more after it
 * and shares its promise, so an action's own refresh is never lost.
 */
export function refreshNet(): Promise<void> {
  if (running) {
    again = true;
    return running;
  }
  const gen = generation;
  let mine: Promise<void> | undefined;
  mine = (async () => {
    try {
      do {
        again = false;
        await refreshOnce(gen);
      } while (again && gen === generation);
    } finally {
      if (running === mine) running = null;
    }
  })();
  running = mine;
  return mine;
}

export function startWatch(): void {
  stopWatch();
  const gen = generation;
  void refreshNet();
  watchTimer = setInterval(() => {
    // A slow refresh is not stacked on: the next tick simply skips.
    if (!running) void refreshNet();
  }, WATCH_MS);
  void sysOr('sys_is_admin', null as never).then((admin) => {
    if (gen === generation) app.sys.admin.value = typeof admin === 'boolean' ? admin : null;
  });
}

export function stopWatch(): void {
  generation++;
  if (watchTimer !== null) clearInterval(watchTimer);
  watchTimer = null;
  running = null;
  again = false;
}

// ---------------------------------------------------------------- adapter

export async function refreshNic(): Promise<void> {
  const gen = generation;
  try {
    const nic = await sys('sys_nic_state');
    if (gen !== generation) return;
    const state: NicState = { ...nic, options: Array.isArray(nic?.options) ? nic.options : [] };
    if (readJson(KEYS.nicSnapshot) != null) state.tuned = true;
    app.sys.nic.value = state;
    app.sys.nicError.value = null;
  } catch (e) {
    if (gen !== generation) return;
    app.sys.nic.value = null;
    app.sys.nicError.value = failText(e, 'Не получилось');
  }
}

export function hasNicSnapshot(): boolean {
  return readJson(KEYS.nicSnapshot) != null;
}

export async function tuneNic(): Promise<void> {
  if (boostRunning()) return;
  await withBusy('nic', async () => {
    try {
      const snap = await sys('sys_nic_tune');
      if (Array.isArray(snap?.values) && snap.values.length > 0) writeJson(KEYS.nicSnapshot, snap);
      if (typeof snap?.error === 'string') {
        // Part of it changed: the originals are stored above, so "Вернуть как было" still works.
        notify('error', t('Сетевая карта не настроена'), tBackend(snap.error));
      } else {
        notify('success', t('Сетевая карта настроена'), t('Энергосбережение выключено. Вернуть можно в один клик'));
      }
      await refreshNic();
    } catch (e) {
      notify('error', t('Сетевая карта не настроена'), failText(e, 'Не получилось'));
    }
  });
}

export async function restoreNic(): Promise<void> {
  const snapshot = readJson<NicSnapshot>(KEYS.nicSnapshot);
  if (boostRunning() || snapshot == null) return;
  await withBusy('nic', async () => {
    try {
      await sys('sys_nic_restore', { snapshot });
      remove(KEYS.nicSnapshot);
      notify('info', t('Настройки сетевой карты вернули'), t('Всё как было до изменений'));
      await refreshNic();
    } catch (e) {
      notify('error', t('Не удалось вернуть настройки'), failText(e, 'Не получилось'));
    }
  });
}

// ---------------------------------------------------------------- memory and GPU

export async function purgeMemory(): Promise<void> {
  await withBusy('memory', async () => {
    try {
      const mb = await sys('sys_purge_memory');
      notify('success', t('Память очищена'), t('Освобождено {0} ГБ', [fmtNum(Math.round((Number(mb) || 0) / 102.4) / 10)]));
      void refreshNet();
    } catch (e) {
      notify('error', t('Память не очищена'), failText(e, 'Не получилось'));
    }
  });
}

export async function assignGpu(): Promise<void> {
  let paths: string[] = [];
  try {
    const got = await sys('sys_gpu_assign');
    paths = Array.isArray(got) ? got.filter((p): p is string => typeof p === 'string') : [];
  } catch {
    paths = [];
  }
  if (paths.length === 0) {
    notify('warning', t('Видеокарта не назначена'), t('Не получилось'));
    return;
  }
  const stored = readJson<unknown>(KEYS.gpuAssigned);
  const before = Array.isArray(stored) ? stored.filter((p): p is string => typeof p === 'string') : [];
  writeJson(KEYS.gpuAssigned, [...new Set([...before, ...paths])]);
  notify('success', t('Видеокарта назначена'), t('Игр переведено на мощную видеокарту: {0}. Сработает при следующем запуске игры', [paths.length]));
}

// ---------------------------------------------------------------- PC check

function validFacts(f: unknown): f is PcFacts {
  const x = f as PcFacts;
  return !!x && typeof x === 'object' && Array.isArray(x.gpus) && Array.isArray(x.gpuGames) && typeof x.memFreePct === 'number';
}

export async function runPcCheck(): Promise<void> {
  await withBusy('check', async () => {
    await refreshNic();
    await refreshNet();
    const gen = generation;
    let facts: PcFacts;
    try {
      const got = await sys('sys_pc_facts');
      if (!validFacts(got)) throw new CommandError(t('Системная ошибка'));
      facts = got;
    } catch (e) {
      if (gen !== generation) return;
      app.sys.check.value = null;
      app.sys.checkError.value = failText(e, 'Не получилось');
      return;
    }
    if (gen !== generation) return;
    const s = app.settings.value;
    app.sys.check.value = buildCheck({
      facts,
      connection: app.sys.connection.value,
      wifi: app.sys.wifi.value,
      nic: app.sys.nic.value,
      gameMode: s.gameMode,
      gameModeItems: s.gameModeItems,
      admin: app.sys.admin.value,
      os: osFamily.value,
    });
    app.sys.checkError.value = null;
  });
}

export async function applyFix(fix: FixId): Promise<void> {
  await withBusy(`fix_${fix}`, async () => {
    try {
      switch (fix) {
        case 'nic':
          await tuneNic();
          break;
        case 'memory':
          await purgeMemory();
          break;
        case 'gpu':
          await assignGpu();
          break;
        case 'power': {
          const items = app.settings.value.gameModeItems;
          await setSetting('gameMode', true);
          if (!items.includes('power')) await setSetting('gameModeItems', GAME_MODE_ITEMS.filter((id) => id === 'power' || items.includes(id)));
          break;
        }
        case 'wingamemode':
          if ((await sys('sys_enable_win_game_mode')) === true) notify('success', t('Игровой режим Windows включён'), t('Windows отдаёт игре приоритет'));
          break;
        case 'startup':
          await sys('sys_open_startup');
          return;
      }
    } catch {
      // A fix that fails leaves the item as it was; the check below shows it.
    }
    await runPcCheck();
  });
}

// ---------------------------------------------------------------- game mode

let gameModeQueue: Promise<unknown> = Promise.resolve();

/** Game mode requests run one after another, in the order they were made. */
function queued(work: () => Promise<void>): Promise<void> {
  const next = gameModeQueue.then(work, work);
  gameModeQueue = next.catch(() => {});
  return next;
}

export function toggleGameModeItem(id: GameModeItem, on: boolean): Promise<void> {
  const items = app.settings.value.gameModeItems;
  return setSetting(
    'gameModeItems',
    GAME_MODE_ITEMS.filter((x) => (x === id ? on : items.includes(x))),
  );
}

/** `auto`: started by a boost, which keeps quiet about a failure. */
export function enableGameMode(auto = false): Promise<void> {
  return queued(async () => {
    if (readJson(KEYS.gameModeSnapshot) != null) return;
    const items = enabledGameModeItems();
    if (items.length === 0) return;
    let snap: GameModeSnapshot;
    try {
      snap = await sys('sys_apply_game_mode', { items });
    } catch (e) {
      if (!auto) notify('error', t('Игровой режим не включился'), failText(e, 'Нужны права администратора'));
      return;
    }
    writeJson(KEYS.gameModeSnapshot, snap);
    app.sys.gameModeActive.value = true;
    const skipped = Array.isArray(snap?.skipped) ? snap.skipped : [];
    const paused = Array.isArray(snap?.pausedPids) ? snap.pausedPids : [];
    if (skipped.length >= items.length) {
      notify('warning', t('Игровой режим не включился'), t('Нужны права администратора'));
    } else {
      const names = skipped.map((id) => t(GAME_MODE_TEXTS[id as GameModeItem]?.[0] ?? id)).join(', ');
      const text =
        (paused.length ? t('Приостановлено фоновых загрузок: {0}. ', [paused.length]) : '') +
        t('Всё вернём после игры.') +
        (skipped.length ? t(' Без прав администратора пропущено: {0}', [names]) : '');
      notify('success', t('Игровой режим включён'), text);
    }
    void refreshNet();
  });
}

/** `byBoost`: the boost stopped, which the notice says. */
export function disableGameMode(byBoost = false): Promise<void> {
  return queued(async () => {
    const snapshot = readJson<GameModeSnapshot>(KEYS.gameModeSnapshot);
    if (snapshot == null) {
      app.sys.gameModeActive.value = false;
      return;
    }
    try {
      await sys('sys_restore', { snapshot });
    } catch {
      notify('error', t('Не удалось вернуть настройки'), t('Попробуем снова при следующем запуске'));
      return;
    }
    remove(KEYS.gameModeSnapshot);
    app.sys.gameModeActive.value = false;
    notify('info', t('Настройки ПК вернули'), byBoost ? t('Ускорение выключено — загрузки и обновления продолжаются') : t('Всё как было до игры'));
    void refreshNet();
  });
}

/** Game mode follows the boost: on when it leaves "idle", back when it returns. */
export function followBoost(): () => void {
  let last = app.boost.value.phase;
  return effect(() => {
    const phase = app.boost.value.phase;
    const prev = last;
    last = phase;
    if (prev === phase || !app.user.peek()) return;
    if (prev === 'idle') {
      if (app.settings.peek().gameMode) void enableGameMode(true);
    } else if (phase === 'idle') {
      // Queued behind an apply that may still run; it finds the snapshot then.
      void disableGameMode(true);
    }
  });
}

export async function relaunchAsAdmin(): Promise<void> {
  if (isLinux()) return startService();
  if (boost().isActive()) await boost().stop();
  await disableGameMode();
  saveProfile();
  try {
    await sys('sys_relaunch_admin');
  } catch (e) {
    notify('error', t('Действие не выполнено'), failText(e, 'Не получилось'), false);
  }
}

/**
 * Linux: the button starts the service (systemd, or pkexec without it) and the
 * desktop stays as it is; once the service answers, what needed it is asked again.
 */
async function startService(): Promise<void> {
  await withBusy('service', async () => {
    try {
      await sys('sys_relaunch_admin');
    } catch (e) {
      notify('error', t('Служба trelk не запущена'), failText(e, 'Не получилось'), false);
      return;
    }
    notify('success', t('Служба запущена'), t('Мониторинг сети работает'));
    const admin = await sysOr('sys_is_admin', null as never);
    app.sys.admin.value = typeof admin === 'boolean' ? admin : null;
    await refreshNet();
  });
}

// ---------------------------------------------------------------- processes

type ProcCmd = 'sys_pause' | 'sys_resume' | 'sys_close';

async function procAction(cmd: ProcCmd, pid: number): Promise<boolean> {
  return withBusy(`proc_${pid}`, async () => {
    try {
      await sys(cmd, { pid });
      void refreshNet();
      return true;
    } catch (e) {
      notify('error', t('Действие не выполнено'), failText(e, 'Не получилось'), false);
      return false;
    }
  });
}

export const pauseProcess = (pid: number) => procAction('sys_pause', pid);
export const resumeProcess = (pid: number) => procAction('sys_resume', pid);
export const closeProcess = (pid: number) => procAction('sys_close', pid);

async function groupAction(cmd: ProcCmd, g: ProcEntry): Promise<boolean> {
  let ok = true;
  for (const pid of g.pids) ok = (await procAction(cmd, pid)) && ok;
  return ok;
}

export const pauseGroup = (g: ProcEntry) => groupAction('sys_pause', g);
export const resumeGroup = (g: ProcEntry) => groupAction('sys_resume', g);
export const closeGroup = (g: ProcEntry) => groupAction('sys_close', g);

/** Pauses the heavy network programs, heaviest first; reports only what was paused. */
export async function pauseHogs(): Promise<void> {
  const done: NetProc[] = [];
  for (const p of netHogs(app.sys.procs.value)) if (await pauseProcess(p.pid)) done.push(p);
  if (done.length === 0) return;
  const kbps = done.reduce((s, p) => s + p.downKbps + p.upKbps, 0);
  notify('success', t('Канал освобождён'), t('Приостановлено: {0}, освободилось ~{1} Мбит/с', [done.length, fmtRate(kbps)]));
}

/** The CPU and disk tabs pause their heavy groups all at once. */
export async function pauseGroupHogs(tab: GroupTab): Promise<void> {
  const res = app.sys.res.value;
  if (!res) return;
  await Promise.all(groupHogs(tab, res.procs).map((g) => pauseGroup(g)));
}

// ---------------------------------------------------------------- wiring

let installed = false;

/** Plugs the watch, game mode and the room into the session's life. */
export function installSysHooks(extraLeave: () => void = () => {}): void {
  if (installed) return;
  installed = true;
  const { onEnter, onLeave, endGameMode } = sessionHooks;
  sessionHooks.onEnter = () => {
    onEnter();
    startWatch();
  };
  sessionHooks.onLeave = async () => {
    stopWatch();
    extraLeave();
    await onLeave();
  };
  sessionHooks.endGameMode = async () => {
    await endGameMode();
    await disableGameMode();
  };
  const onOptimize = navHooks.onOptimize;
  navHooks.onOptimize = () => {
    onOptimize();
    void refreshNic();
    void refreshNet();
  };
  followBoost();
}
