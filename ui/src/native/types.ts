/**
 * Results and arguments of the native commands, in the shapes the desktop
 * program answers with. The simulated mode answers with the same shapes.
 */

/** `sys_wifi`: the connected Wi-Fi link, or null without one. */
export interface WifiInfo {
  ssid: string | null;
  signal: number;
  band: '2.4' | '5' | '6' | null;
  channel: number | null;
  rateMbps: number | null;
  neighbors: number | null;
  has5g: boolean;
  bestChannel: number | null;
}

export type ConnectionKind = 'ethernet' | 'wifi';

/** One row of `sys_net_processes` (at most 14, heaviest first). */
export interface NetProc {
  pid: number;
  name: string;
  title: string;
  kind: string;
  downKbps: number;
  upKbps: number;
  paused: boolean;
  system: boolean;
  locked: boolean;
}

/** `sys_nic_state`. */
export interface NicOptionState {
  keyword: string;
  name: string;
  saving: boolean;
}

export interface NicState {
  adapter: string;
  kind: ConnectionKind;
  options: NicOptionState[];
  tuned: boolean;
}

export interface NicValue {
  keyword: string;
  value: string;
}

/** What `sys_nic_tune` returns and `sys_nic_restore` takes back. */
export interface NicSnapshot {
  adapter: string;
  values: NicValue[];
  /** A tune that stopped part-way: what failed; `values` still holds the originals. */
  error?: string;
}

/** One executable's processes taken together (`sys_resources`). */
export interface ProcEntry {
  key: string;
  name: string;
  title: string;
  kind: string;
  pids: number[];
  cpu: number;
  memMb: number;
  diskKBps: number;
  paused: boolean;
  system: boolean;
  locked: boolean;
}

export interface ResourceReport {
  procs: ProcEntry[];
  cpu: number;
  memUsedMb: number;
  memTotalMb: number;
  diskKBps: number;
}

export interface GpuGame {
  path: string;
  highPerf: boolean;
}

/** `sys_pc_facts`. */
export interface PcFacts {
  gpus: string[];
  gpuGames: GpuGame[];
  winGameMode: boolean;
  startupApps: number;
  systemDriveFreePct: number;
  memFreePct: number;
  memTotalMb: number;
  highPerfPower: boolean;
}

export interface Frozen {
  pid: number;
  exe: string;
}

/** What `sys_apply_game_mode` returns and `sys_restore` takes back unchanged. */
export interface GameModeSnapshot {
  powerPlan: string;
  gameBarCapture: boolean;
  pausedPids: number[];
  skipped: string[];
  at: number;
  paused: Frozen[];
  services: string[];
  priorities: [number, number][];
  appCapture: number | null;
  gameDvr: number | null;
  gamebarTouched: boolean;
  /** Linux: the games Feral GameMode took from this run (absent in older records). */
  gamemode?: Frozen[];
}

/** Arguments and results of the system commands the screens call. */
export interface SysCommands {
  sys_connection: [Record<string, never>, ConnectionKind];
  sys_wifi: [Record<string, never>, WifiInfo | null];
  sys_net_processes: [Record<string, never>, NetProc[]];
  sys_nic_state: [Record<string, never>, NicState];
  sys_nic_tune: [Record<string, never>, NicSnapshot];
  sys_nic_restore: [{ snapshot: NicSnapshot }, null];
  sys_resources: [Record<string, never>, ResourceReport];
  sys_pc_facts: [Record<string, never>, PcFacts];
  sys_pause: [{ pid: number }, null];
  sys_resume: [{ pid: number }, null];
  sys_close: [{ pid: number }, null];
  sys_apply_game_mode: [{ items: string[] }, GameModeSnapshot];
  sys_restore: [{ snapshot: GameModeSnapshot }, null];
  sys_purge_memory: [Record<string, never>, number];
  sys_gpu_assign: [Record<string, never>, string[]];
  sys_enable_win_game_mode: [Record<string, never>, boolean];
  sys_open_startup: [Record<string, never>, null];
  sys_is_admin: [Record<string, never>, boolean];
  sys_relaunch_admin: [Record<string, never>, null];
}

export type SysCommand = keyof SysCommands;
export type SysArgs<C extends SysCommand> = SysCommands[C][0];
export type SysResult<C extends SysCommand> = SysCommands[C][1];

/** The operating system family the desktop program runs on. */
export type OsFamily = 'windows' | 'linux';
