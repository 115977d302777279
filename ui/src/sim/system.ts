import { signal } from '@preact/signals';
import type { GameModeSnapshot, GpuGame, NetProc, NicSnapshot, NicState, PcFacts, ProcEntry, ResourceReport, WifiInfo } from '../native/types';
import { osFamily } from '../platform';
import { NativeError } from '../native/bridge';

/**
 * A simulated PC for the plain browser: programs that can be paused, resumed
 * and closed under the same refusal rules as the desktop program, game mode,
 * adapter tuning, memory purge and GPU preference that change what is read
 * next. Presets and switches are kept in "tk.sim" so a reload (the relaunch
 * as administrator) keeps them.
 */

type Category = 'Torrent' | 'Launcher' | 'Stream' | 'Update' | 'Cloud' | 'Browser' | 'Game' | 'SystemPart' | 'Program';

const CATEGORY: Record<Category, { desc: string; kind: string; system: boolean; locked: boolean }> = {
  Torrent: { desc: 'торрент-клиент', kind: 'torrent', system: false, locked: false },
  Launcher: { desc: 'лаунчер, загрузки', kind: 'launcher', system: false, locked: false },
  Stream: { desc: 'голос и трансляции', kind: 'stream', system: false, locked: false },
  Update: { desc: 'обновления Windows', kind: 'update', system: true, locked: true },
  Cloud: { desc: 'синхронизация', kind: 'cloud', system: false, locked: false },
  Browser: { desc: 'браузер', kind: 'browser', system: false, locked: false },
  Game: { desc: 'игра', kind: 'other', system: false, locked: true },
  SystemPart: { desc: 'системный процесс', kind: 'other', system: true, locked: true },
  Program: { desc: 'программа', kind: 'other', system: false, locked: false },
};

interface DemoProc {
  pid: number;
  exe: string;
  display: string;
  cat: Category;
  /** Launcher key: the one a game needs, or the one a launcher is. */
  launcher?: string;
  down: number;
  up: number;
  cpu: number;
  memMb: number;
  diskKBps: number;
}

const BASE: DemoProc[] = [
  { pid: 4120, exe: 'qbittorrent.exe', display: 'qBittorrent', cat: 'Torrent', down: 18400, up: 2100, cpu: 3.1, memMb: 212, diskKBps: 4200 },
  { pid: 5312, exe: 'steam.exe', display: 'Steam', cat: 'Launcher', launcher: 'steam', down: 7200, up: 90, cpu: 1.4, memMb: 388, diskKBps: 9100 },
  { pid: 5420, exe: 'riotclientservices.exe', display: 'Riot Client', cat: 'Launcher', launcher: 'riot', down: 300, up: 40, cpu: 0.9, memMb: 260, diskKBps: 40 },
  { pid: 6020, exe: 'chrome.exe', display: 'Google Chrome', cat: 'Browser', down: 950, up: 120, cpu: 6.8, memMb: 1240, diskKBps: 120 },
  { pid: 6024, exe: 'chrome.exe', display: 'Google Chrome', cat: 'Browser', down: 0, up: 0, cpu: 2.1, memMb: 410, diskKBps: 30 },
  { pid: 7008, exe: 'discord.exe', display: 'Discord', cat: 'Stream', down: 140, up: 96, cpu: 2.2, memMb: 420, diskKBps: 20 },
  { pid: 7710, exe: 'onedrive.exe', display: 'OneDrive', cat: 'Cloud', down: 30, up: 1600, cpu: 0.6, memMb: 96, diskKBps: 800 },
  { pid: 1180, exe: 'svchost.exe', display: 'Службы Windows', cat: 'Update', down: 2600, up: 40, cpu: 1.1, memMb: 150, diskKBps: 2400 },
  { pid: 2210, exe: 'msmpeng.exe', display: 'Защитник Windows', cat: 'SystemPart', down: 0, up: 0, cpu: 4.5, memMb: 310, diskKBps: 3500 },
  { pid: 8800, exe: 'league of legends.exe', display: 'League of Legends', cat: 'Game', launcher: 'riot', down: 180, up: 60, cpu: 24.5, memMb: 2100, diskKBps: 60 },
];

/** Many small programs, for the benchmark's 40 groups. */
function fillers(): DemoProc[] {
  return Array.from({ length: 32 }, (_, i) => ({
    pid: 20000 + i * 4,
    exe: `helper${i + 1}.exe`,
    display: `helper${i + 1}`,
    cat: 'Program' as Category,
    down: 40 + i * 37,
    up: 10 + i * 5,
    cpu: 0.5 + (i % 7) * 0.4,
    memMb: 120 + i * 9,
    diskKBps: 60 + i * 11,
  }));
}

export type PcPreset = 'example' | 'clean' | 'worst';
export type ConnectionPreset = 'wifi' | 'ethernet' | 'none';

interface SimSettings {
  admin: boolean;
  os: 'windows' | 'linux';
  preset: PcPreset;
  connection: ConnectionPreset;
  signal: number;
  band: '2.4' | '5';
  many: boolean;
  /** Readings stay the same between refreshes (no random wobble). */
  still: boolean;
}

const SETTINGS_KEY = 'tk.sim';

function loadSettings(): SimSettings {
  const base: SimSettings = { admin: true, os: 'windows', preset: 'example', connection: 'wifi', signal: 45, band: '2.4', many: false, still: false };
  try {
    const raw = JSON.parse(localStorage.getItem(SETTINGS_KEY) ?? 'null') as Partial<SimSettings> | null;
    return raw && typeof raw === 'object' ? { ...base, ...raw } : base;
  } catch {
    return base;
  }
}

export const simSettings = signal<SimSettings>(loadSettings());
osFamily.value = simSettings.value.os;

interface PcState {
  nicSaving: Record<string, string>;
  gpus: string[];
  gpuGames: GpuGame[];
  memFreePct: number;
  highPerfPower: boolean;
  winGameMode: boolean;
  startupApps: number;
  diskFreePct: number;
  freedMb: number;
}

const NIC_OPTIONS = [
  { keyword: '*EEE', name: 'Energy Efficient Ethernet', target: '0', initial: '1' },
  { keyword: '*SelectiveSuspend', name: 'Selective Suspend', target: '0', initial: '1' },
  { keyword: 'PowerSavingMode', name: 'Power Saving Mode', target: '0', initial: '1' },
];

const GAME_PATHS = ['C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe', 'C:\\Riot Games\\VALORANT\\live\\VALORANT.exe'];

/** The PC of a preset; "example" is the worked example of the PC check (score 54). */
function pcOf(preset: PcPreset): PcState {
  const allSaving = { '*EEE': '1', PowerSavingMode: '1' };
  const base: PcState = {
    nicSaving: allSaving,
    gpus: ['Intel(R) UHD Graphics 630', 'NVIDIA GeForce RTX 3060'],
    gpuGames: GAME_PATHS.map((path) => ({ path, highPerf: true })),
    memFreePct: 30,
    highPerfPower: false,
    winGameMode: true,
    startupApps: 8,
    diskFreePct: 40,
    freedMb: 1843,
  };
  if (preset === 'clean') return { ...base, nicSaving: {}, highPerfPower: true };
  if (preset === 'worst') {
    return {
      ...base,
      nicSaving: { '*EEE': '1', '*SelectiveSuspend': '1', PowerSavingMode: '1' },
      gpuGames: GAME_PATHS.map((path) => ({ path, highPerf: false })),
      memFreePct: 12,
      winGameMode: false,
      startupApps: 14,
      diskFreePct: 6,
    };
  }
  return base;
}

let pc = pcOf(simSettings.value.preset);
const paused = new Set<number>();
const closed = new Set<number>();
let tick = 0;

export function updateSim(next: Partial<SimSettings>): void {
  simSettings.value = { ...simSettings.value, ...next };
  try {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify(simSettings.value));
  } catch {
    /* the panel still works for this page */
  }
  if (next.os) osFamily.value = next.os;
  if (next.preset) {
    pc = pcOf(next.preset);
    if (next.preset === 'clean' && !next.connection) simSettings.value = { ...simSettings.value, connection: 'ethernet' };
    if (next.preset === 'worst') simSettings.value = { ...simSettings.value, signal: 30, band: '2.4', connection: 'wifi', admin: false };
    if (next.preset === 'example') simSettings.value = { ...simSettings.value, signal: 45, band: '2.4', connection: 'wifi', admin: true };
  }
}

function procs(): DemoProc[] {
  const all = simSettings.value.many ? [...BASE, ...fillers()] : BASE;
  return all.filter((p) => !closed.has(p.pid));
}

const admin = () => simSettings.value.admin;
const needAdmin = () => new NativeError('Нужны права администратора', 'not_permitted');

function wobble(v: number, pid: number): number {
  if (simSettings.value.still || v === 0) return v;
  // Deterministic per tick and program, so two tabs show the same readings.
  const x = Math.sin(pid * 12.9898 + tick * 78.233) * 43758.5453;
  return v * (0.8 + (x - Math.floor(x)) * 0.4);
}

const titleOf = (p: DemoProc) => `${p.display} — ${CATEGORY[p.cat].desc}`;

function neededLaunchers(): Set<string> {
  return new Set(procs().filter((p) => p.cat === 'Game' && p.launcher).map((p) => p.launcher!));
}

/** The refusal rules of pausing and closing, in their order. */
function checkTouchable(pid: number): DemoProc {
  if (pid < 5) throw 'Эту программу нельзя трогать';
  const p = procs().find((x) => x.pid === pid);
  if (!p) throw 'Программа уже закрыта';
  if (p.cat === 'Launcher' && p.launcher && neededLaunchers().has(p.launcher)) throw 'Сейчас он нужен запущенной игре — пауза её заморозит';
  if (p.cat === 'Update') throw 'Обновления Windows ставятся на паузу в «Игровом режиме»';
  if (p.cat === 'Game') throw 'Это игра — её не останавливаем';
  if (p.cat === 'SystemPart') throw 'Это часть Windows — её не трогаем';
  return p;
}

function nicState(): NicState {
  const options = NIC_OPTIONS.filter((o) => o.keyword !== '*SelectiveSuspend' || simSettings.value.preset === 'worst').map((o) => ({
    keyword: o.keyword,
    name: o.name,
    saving: o.keyword in pc.nicSaving,
  }));
  const wifi = simSettings.value.connection === 'wifi';
  return {
    adapter: wifi ? 'Intel(R) Wi-Fi 6 AX201 160MHz' : 'Realtek PCIe 2.5GbE Family Controller',
    kind: wifi ? 'wifi' : 'ethernet',
    options,
    tuned: options.length > 0 && options.every((o) => !o.saving),
  };
}

export const simSystem = {
  connection(): 'wifi' | 'ethernet' {
    const c = simSettings.value.connection;
    if (c === 'none') throw new NativeError('Нет подключения', 'offline');
    return c;
  },

  wifi(): WifiInfo | null {
    const s = simSettings.value;
    if (s.connection !== 'wifi') return null;
    const g24 = s.band === '2.4';
    return { ssid: 'HomeNet', signal: s.signal, band: s.band, channel: g24 ? 6 : 36, rateMbps: g24 ? 144 : 866, neighbors: g24 ? 5 : 1, has5g: g24, bestChannel: g24 ? 11 : null };
  },

  netProcesses(): NetProc[] {
    if (!admin()) throw new NativeError('Служба trelk не запущена: переустановите приложение или перезапустите его от администратора', 'not_permitted');
    tick++;
    const rows = procs()
      .filter((p) => p.down > 0 || p.up > 0)
      .map((p) => {
        const c = CATEGORY[p.cat];
        const stopped = paused.has(p.pid);
        return {
          pid: p.pid,
          name: p.exe,
          title: titleOf(p),
          kind: c.kind,
          downKbps: stopped ? 0 : Math.round(wobble(p.down, p.pid)),
          upKbps: stopped ? 0 : Math.round(wobble(p.up, p.pid + 1)),
          paused: stopped,
          system: c.system,
          locked: c.locked,
        };
      });
    rows.sort((a, b) => b.downKbps + b.upKbps - (a.downKbps + a.upKbps));
    return rows.slice(0, 14);
  },

  resources(): ResourceReport {
    const groups = new Map<string, ProcEntry>();
    for (const p of procs()) {
      const c = CATEGORY[p.cat];
      let g = groups.get(p.exe);
      if (!g) {
        g = { key: p.exe, name: p.exe, title: titleOf(p), kind: c.kind, pids: [], cpu: 0, memMb: 0, diskKBps: 0, paused: true, system: c.system, locked: c.locked };
        groups.set(p.exe, g);
      }
      const stopped = paused.has(p.pid);
      g.pids.push(p.pid);
      g.cpu += stopped ? 0 : wobble(p.cpu, p.pid + 2);
      g.memMb += p.memMb;
      g.diskKBps += stopped ? 0 : wobble(p.diskKBps, p.pid + 3);
      g.paused &&= stopped;
    }
    const rows = [...groups.values()].map((g) => ({ ...g, cpu: Math.round(g.cpu * 10) / 10, memMb: Math.round(g.memMb), diskKBps: Math.round(g.diskKBps) }));
    rows.sort((a, b) => b.cpu - a.cpu);
    const total = 16304;
    const used = Math.round(total * (1 - pc.memFreePct / 100));
    return {
      procs: rows.slice(0, 40),
      cpu: Math.min(100, Math.round(rows.reduce((s, r) => s + r.cpu, 0) * 10 + 80) / 10),
      memUsedMb: used,
      memTotalMb: total,
      diskKBps: rows.reduce((s, r) => s + r.diskKBps, 0),
    };
  },

  pause(pid: number): void {
    checkTouchable(pid);
    paused.add(pid);
  },

  resume(pid: number): void {
    if (!procs().some((x) => x.pid === pid)) throw 'Программа уже закрыта';
    paused.delete(pid);
  },

  close(pid: number): void {
    checkTouchable(pid);
    closed.add(pid);
    paused.delete(pid);
  },

  nicState,

  nicTune(): NicSnapshot {
    if (!admin()) throw needAdmin();
    const values = Object.entries(pc.nicSaving).map(([keyword, value]) => ({ keyword, value }));
    pc = { ...pc, nicSaving: {} };
    return { adapter: 'Wi-Fi', values };
  },

  nicRestore(snapshot: unknown): null {
    if (!admin()) throw needAdmin();
    const s = snapshot as NicSnapshot | null;
    if (!s || !Array.isArray(s.values)) throw 'Неверные данные для восстановления';
    const saving = { ...pc.nicSaving };
    for (const v of s.values) saving[v.keyword] = v.value;
    pc = { ...pc, nicSaving: saving };
    return null;
  },

  purge(): number {
    if (!admin()) throw needAdmin();
    const freed = pc.freedMb;
    pc = { ...pc, memFreePct: Math.min(60, pc.memFreePct + 11), freedMb: Math.max(64, Math.round(freed / 4)) };
    return freed;
  },

  facts(): PcFacts {
    return {
      gpus: [...pc.gpus],
      gpuGames: pc.gpuGames.map((g) => ({ ...g })),
      winGameMode: osFamily.value === 'windows' && pc.winGameMode,
      startupApps: pc.startupApps,
      systemDriveFreePct: pc.diskFreePct,
      memFreePct: pc.memFreePct,
      memTotalMb: 16304,
      highPerfPower: pc.highPerfPower,
    };
  },

  gpuAssign(): string[] {
    if (osFamily.value !== 'windows') return [];
    const changed = pc.gpuGames.filter((g) => !g.highPerf).map((g) => g.path);
    pc = { ...pc, gpuGames: pc.gpuGames.map((g) => ({ ...g, highPerf: true })) };
    return changed;
  },

  enableWinGameMode(): boolean {
    if (osFamily.value !== 'windows') return false;
    pc = { ...pc, winGameMode: true };
    return true;
  },

  /** Game mode: each measure that needs rights is skipped without them. */
  applyGameMode(items: unknown): GameModeSnapshot {
    const want = new Set(Array.isArray(items) ? items.filter((x): x is string => typeof x === 'string') : []);
    const snap: GameModeSnapshot = {
      powerPlan: '',
      gameBarCapture: true,
      pausedPids: [],
      skipped: [],
      at: Date.now(),
      paused: [],
      services: [],
      priorities: [],
      appCapture: null,
      gameDvr: null,
      gamebarTouched: false,
    };
    if (want.has('power') && !pc.highPerfPower) {
      snap.powerPlan = '381b4222-f694-41f0-9685-ff5bb260df2e';
      pc = { ...pc, highPerfPower: true };
    }
    if (want.has('updates')) {
      if (admin()) snap.services = ['wuauserv', 'bits'];
      else snap.skipped.push('updates');
    }
    if (want.has('launchers')) {
      const needed = neededLaunchers();
      for (const p of procs()) {
        if ((p.cat === 'Launcher' || p.cat === 'Cloud') && !paused.has(p.pid) && !(p.cat === 'Launcher' && p.launcher && needed.has(p.launcher))) {
          paused.add(p.pid);
          snap.pausedPids.push(p.pid);
          snap.paused.push({ pid: p.pid, exe: p.exe });
        }
      }
    }
    if (want.has('gamebar') && osFamily.value === 'windows') {
      snap.gamebarTouched = true;
      snap.appCapture = 1;
      snap.gameDvr = 1;
    }
    if (want.has('memory')) {
      if (admin()) pc = { ...pc, memFreePct: Math.min(60, pc.memFreePct + 8) };
      else snap.skipped.push('memory');
    }
    if (want.has('priority') && admin()) {
      for (const p of procs()) if (p.cat === 'Game') snap.priorities.push([p.pid, 32]);
    }
    return snap;
  },

  restore(snapshot: unknown): null {
    const s = (snapshot ?? {}) as Partial<GameModeSnapshot>;
    if (s.powerPlan) pc = { ...pc, highPerfPower: false };
    for (const f of Array.isArray(s.paused) ? s.paused : []) {
      const p = procs().find((x) => x.pid === f.pid);
      if (p && p.exe === f.exe) paused.delete(f.pid);
    }
    return null;
  },

  pausedPids(): number[] {
    return [...paused];
  },

  reset(): void {
    paused.clear();
    closed.clear();
    pc = pcOf(simSettings.value.preset);
  },
};
