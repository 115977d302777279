import { isKnownGame } from '../catalog/games';
import type { RelayNode } from '../catalog/nodes';
import { nodeList, ownNodes, parseOwnNodes, storedOwnNode } from './own-nodes';
import { app } from './state';
import { KEYS, readJson, writeJson } from './storage';
import { defaultSettings, GAME_MODE_ITEMS, type DetectedGame, type Notice, type SessionRecord, type Settings } from './types';

export const HISTORY_KEEP = 200;
export const NOTICES_KEEP = 50;

export interface StoredProfile {
  settings?: Partial<Settings>;
  detected?: DetectedGame[];
  onboarded?: boolean;
  enabledGames?: string[];
  selectedGame?: string;
  history?: SessionRecord[];
  notices?: Notice[];
  /** The player's own relays, added by their invite codes. */
  ownNodes?: unknown[];
}

export interface Profile {
  settings: Settings;
  detected: DetectedGame[];
  onboarded: boolean;
  enabledGames: string[];
  selectedGame: string;
  history: SessionRecord[];
  notices: Notice[];
  ownNodes: RelayNode[];
}

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);

/**
 * Stored settings merged over the defaults, keeping a stored value only when it
 * has the default's type, so an old or hand-edited profile cannot break a screen.
 */
export function mergeSettings(stored: unknown): Settings {
  const out = defaultSettings();
  if (!isObj(stored)) return out;
  const target = out as unknown as Record<string, unknown>;
  for (const [key, def] of Object.entries(out)) {
    const v = stored[key];
    if (v === undefined || v === null) continue;
    if (Array.isArray(def)) {
      if (Array.isArray(v)) target[key] = v.filter((x) => typeof x === 'string');
    } else if (isObj(def)) {
      if (isObj(v)) target[key] = { ...v };
    } else if (typeof v === typeof def) {
      target[key] = v;
    }
  }
  out.gameModeItems = out.gameModeItems.filter((i) => GAME_MODE_ITEMS.includes(i));
  out.overlayCorner = (([0, 1, 2, 3] as const).find((c) => c === out.overlayCorner) ?? 0);
  out.overlayOpacity = Math.min(100, Math.max(20, out.overlayOpacity));
  return out;
}

export function parseProfile(raw: unknown): Profile {
  const p = isObj(raw) ? (raw as StoredProfile) : {};
  const arr = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);
  const enabled = arr<string>(p.enabledGames).filter((id) => typeof id === 'string' && isKnownGame(id));
  return {
    settings: mergeSettings(p.settings),
    detected: arr<DetectedGame>(p.detected).filter((d) => isObj(d) && typeof d.id === 'string'),
    onboarded: p.onboarded === true,
    enabledGames: enabled,
    selectedGame: typeof p.selectedGame === 'string' && isKnownGame(p.selectedGame) ? p.selectedGame : (enabled[0] ?? 'lol'),
    history: arr<SessionRecord>(p.history).slice(0, HISTORY_KEEP),
    notices: arr<Notice>(p.notices).slice(0, NOTICES_KEEP),
    ownNodes: parseOwnNodes(p.ownNodes),
  };
}

export function loadProfile(userId: string): Profile {
  return parseProfile(readJson(KEYS.profile(userId)));
}

export function applyProfile(p: Profile): void {
  app.settings.value = p.settings;
  app.detected.value = p.detected;
  app.onboarded.value = p.onboarded;
  app.enabledGames.value = p.enabledGames;
  app.selectedGame.value = p.selectedGame;
  app.history.value = p.history;
  app.notices.value = p.notices;
  app.nodes.value = nodeList(p.ownNodes, app.ownOnly.value);
}

export function saveProfile(): void {
  const user = app.user.value;
  if (!user) return;
  writeJson(KEYS.profile(user.id), {
    settings: app.settings.value,
    detected: app.detected.value,
    onboarded: app.onboarded.value,
    enabledGames: app.enabledGames.value,
    selectedGame: app.selectedGame.value,
    history: app.history.value.slice(0, HISTORY_KEEP),
    notices: app.notices.value.slice(0, NOTICES_KEEP),
    ownNodes: ownNodes().map(storedOwnNode),
  });
}
