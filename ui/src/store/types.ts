import type { Verdict } from '../boost/verdict';
import type { RelayNode } from '../catalog/nodes';
import type { ErrorKind } from '../native/bridge';

export type Route = 'login' | 'main' | 'servers' | 'friends' | 'optimize' | 'history' | 'settings';
export const ROUTES: readonly Route[] = ['login', 'main', 'servers', 'friends', 'optimize', 'history', 'settings'];

/** "error": a local cause (driver, rights, service, access code) stopped the boost; the player has to act. */
export type Phase = 'idle' | 'measuring' | 'connecting' | 'switching' | 'boosted' | 'direct_faster' | 'offline' | 'node_down' | 'error';

export interface Account {
  provider: string;
  displayName: string;
  linkedAt: number | string;
}

export interface User {
  id: string;
  nickname: string;
  createdAt: number | string;
  accounts: Account[];
}

export type GameModeItem = 'power' | 'updates' | 'launchers' | 'gamebar' | 'priority' | 'memory';
export const GAME_MODE_ITEMS: readonly GameModeItem[] = ['power', 'updates', 'launchers', 'gamebar', 'priority', 'memory'];

export interface Settings {
  autostart: boolean;
  minimizeToTray: boolean;
  notifications: boolean;
  overlay: boolean;
  overlayCorner: 0 | 1 | 2 | 3;
  overlayOpacity: number;
  autoNode: boolean;
  preferredNode: string;
  gameRegions: Record<string, string>;
  dualPath: boolean;
  discordViaNode: boolean;
  gameMode: boolean;
  gameModeItems: GameModeItem[];
  gamePriority: boolean;
  boostClient: boolean;
  doNotDisturbInGame: boolean;
  language: string;
}

export function defaultSettings(): Settings {
  return {
    autostart: true,
    minimizeToTray: true,
    notifications: true,
    overlay: true,
    overlayCorner: 0,
    overlayOpacity: 80,
    autoNode: true,
    preferredNode: 'fra-1',
    gameRegions: {},
    dualPath: false,
    discordViaNode: true,
    gameMode: true,
    gameModeItems: [...GAME_MODE_ITEMS],
    gamePriority: true,
    boostClient: false,
    doNotDisturbInGame: true,
    language: 'ru',
  };
}

export interface DetectedGame {
  id: string;
  path?: string;
}

export interface PingSample {
  t: number;
  boost: number | null;
  direct: number | null;
  boostProbed: boolean;
}

export interface RouteStats {
  nodeId: string;
  avg: number | null;
  jitter: number;
  loss: number;
}

export interface BoostState {
  phase: Phase;
  gameId: string | null;
  regionId: string | null;
  nodeId: string | null;
  /** Paths carrying the game: 2 while every packet is duplicated over the backup node too. */
  paths: number;
  /** The node packets are duplicated over, while `paths` is 2. */
  backupNodeId: string | null;
  startedAt: number | null;
  samples: PingSample[];
  measurements: RouteStats[];
  note: string;
  /** The node this run failed over from, while the note still says so. */
  failedFrom: string | null;
  /** Why the phase is "error". */
  errorKind: ErrorKind | null;
}

export function initialBoost(): BoostState {
  return {
    phase: 'idle',
    gameId: null,
    regionId: null,
    nodeId: null,
    paths: 1,
    backupNodeId: null,
    startedAt: null,
    samples: [],
    measurements: [],
    note: '',
    failedFrom: null,
    errorKind: null,
  };
}

export interface SessionRecord {
  id: string;
  gameId: string;
  nodeId: string;
  startedAt: number;
  endedAt: number;
  avgBoost: number;
  avgDirect: number;
  spikesAvoided: number;
  /** The run started from background measurements instead of measuring on the click (absent in older records). */
  warm?: boolean;
  /** The paired direct/node samples' verdict; null with too few pairs, absent in records from older versions. */
  verdict?: Verdict | null;
}

export type NoticeKind = 'info' | 'success' | 'warning' | 'error';

export interface Notice {
  id: string;
  kind: NoticeKind;
  title: string;
  text: string;
  at: number;
  read: boolean;
}

export interface LanMember {
  id: string;
  nickname: string;
  virtualIp: string;
  ping: number | null;
  host: boolean;
  you: boolean;
}

export interface LanRoom {
  code: string;
  members: LanMember[];
}

export interface UpdateOffer {
  version: string;
  notes: string | null;
  progress: number | null;
  /** Installed from a package: the package manager updates it, the app does not. */
  packaged?: true;
}

export type { RelayNode };
