import { boost, groupsFor } from '../boost';
import { gameById, isKnownGame } from '../catalog/games';
import { msg, t } from '../i18n';
import { invoke } from '../native/bridge';
import { apiCall, callOr, failure, mapApiError, type ActionResult } from '../native/commands';
import { withBusy } from './busy';
import { navigate } from './nav';
import { clearToasts, notify } from './notify';
import { nodeList, OWN_ONLY_NICKNAME, OWN_ONLY_USER_ID } from './own-nodes';
import { applyProfile, loadProfile, saveProfile } from './profile';
import { app, resetUserState } from './state';
import { KEYS, readJson, remove, writeJson } from './storage';
import type { DetectedGame, User } from './types';

export const NODE_REFRESH_MS = 60_000;

/** Screens built later plug their per-user work in here (network watch, game mode). */
export const sessionHooks: {
  onEnter: () => void;
  onLeave: () => Promise<void>;
  endGameMode: () => Promise<void>;
} = { onEnter: () => {}, onLeave: async () => {}, endGameMode: async () => {} };

let nodeTimer: ReturnType<typeof setInterval> | null = null;

interface NodesReply {
  nodes?: { id?: unknown; token?: unknown }[];
}

/** Hands the shell a fresh access token for every node the account may use. */
export async function refreshNodeAccess(): Promise<void> {
  const token = app.token.value;
  let tokens: Record<string, string> = {};
  try {
    const reply = await apiCall<NodesReply>('GET', '/v1/nodes', token);
    for (const n of reply?.nodes ?? []) {
      if (typeof n.id === 'string' && typeof n.token === 'string') tokens[n.id] = n.token;
    }
  } catch {
    tokens = {};
  }
  await callOr('set_node_tokens', { tokens }, null);
}

let nodeAccess: Promise<void> = Promise.resolve();

/**
 * Settles once the node tokens fetched on entering are handed to the shell. A boost
 * started before would find every node refusing it (and the probe keeps that
 * answer for 20 s), so starting one waits for this.
 */
export function nodeAccessReady(): Promise<void> {
  return nodeAccess;
}

function startNodeRefresh(): void {
  stopNodeRefresh();
  nodeAccess = refreshNodeAccess();
  nodeTimer = setInterval(() => void refreshNodeAccess(), NODE_REFRESH_MS);
}

function stopNodeRefresh(): void {
  if (nodeTimer !== null) clearInterval(nodeTimer);
  nodeTimer = null;
}

export function applyBoostSettings(): void {
  const s = app.settings.value;
  boost().setOptions({ autoNode: s.autoNode, preferredNode: s.preferredNode, dualPath: s.dualPath });
  boost().setGroups(groupsFor(gameById(app.selectedGame.value).net, s.discordViaNode));
}

async function detectGames(): Promise<DetectedGame[]> {
  const found = await callOr<unknown>('games_detect', {}, []);
  if (!Array.isArray(found)) return [];
  return found.filter((g): g is DetectedGame => typeof g?.id === 'string' && isKnownGame(g.id));
}

/** First start of a profile: pre-select the games found on this PC. */
export async function firstRunDetection(): Promise<void> {
  await withBusy('detect', async () => {
    const found = await detectGames();
    const ids = [...new Set(found.map((g) => g.id))];
    app.detected.value = found;
    app.enabledGames.value = ids.length ? ids : ['lol'];
    app.selectedGame.value = app.enabledGames.value[0];
    app.onboarded.value = true;
    saveProfile();
  });
}

/** "Найти на ПК": adds what is found, never removes a chosen game. */
export async function rescanGames(): Promise<void> {
  await withBusy('detect', async () => {
    const found = await detectGames();
    app.detected.value = found;
    const enabled = [...app.enabledGames.value];
    for (const g of found) if (!enabled.includes(g.id)) enabled.push(g.id);
    app.enabledGames.value = enabled;
    saveProfile();
  });
}

export async function enterAsUser(user: User, token: string): Promise<void> {
  app.ownOnly.value = false;
  app.token.value = token;
  // Before the user appears: whatever follows a signed-in user (the warm route
  // probe) waits for these tokens and must find this run's promise.
  startNodeRefresh();
  app.user.value = user;
  applyProfile(loadProfile(user.id));
  applyBoostSettings();
  sessionHooks.onEnter();
  navigate('main');
  if (!app.onboarded.value) await firstRunDetection();
}

/**
 * "Только свои узлы": in without a cloud account. Nothing is asked of the cloud;
 * the profile is one of its own, and the node list holds only the player's relays.
 */
async function enterOwnOnlySession(): Promise<void> {
  app.ownOnly.value = true;
  app.token.value = null;
  nodeAccess = Promise.resolve();
  app.user.value = { id: OWN_ONLY_USER_ID, nickname: t(OWN_ONLY_NICKNAME), createdAt: Date.now(), accounts: [] };
  applyProfile(loadProfile(OWN_ONLY_USER_ID));
  applyBoostSettings();
  sessionHooks.onEnter();
  // With no relay yet, the screen that adds one comes first.
  navigate(app.nodes.value.length ? 'main' : 'servers');
  if (!app.onboarded.value) await firstRunDetection();
}

export async function enterOwnOnly(): Promise<void> {
  if (signingIn()) return;
  writeJson(KEYS.session, { ownOnly: true });
  await enterOwnOnlySession();
}

/** Re-enters the stored session; a token the server refuses is dropped silently. */
export async function restoreSession(): Promise<void> {
  const stored = readJson<{ token?: unknown; ownOnly?: unknown }>(KEYS.session);
  if (stored?.ownOnly === true) {
    await enterOwnOnlySession();
    return;
  }
  const token = typeof stored?.token === 'string' ? stored.token : null;
  if (!token) {
    remove(KEYS.session);
    return;
  }
  try {
    const user = await apiCall<User>('GET', '/v1/me', token);
    await enterAsUser(user, token);
  } catch {
    remove(KEYS.session);
  }
}

interface SignInResult {
  token: string;
  user: User;
  isNew: boolean;
}

function signingIn(): boolean {
  return app.busy.value['auth'] === true;
}

async function finishSignIn(r: SignInResult): Promise<ActionResult> {
  writeJson(KEYS.session, { token: r.token });
  await enterAsUser(r.user, r.token);
  return { ok: true };
}

export async function signIn(provider: string): Promise<ActionResult> {
  if (signingIn()) return { ok: false };
  return withBusy('auth', () =>
    withBusy(`auth_${provider}`, async () => {
      try {
        let code: string;
        try {
          code = await invoke<string>('oauth_login', { provider });
        } catch (e) {
          throw mapApiError(e);
        }
        const r = await apiCall<SignInResult>('POST', '/v1/auth/exchange', null, { code });
        return await finishSignIn(r);
      } catch (e) {
        return failure(e);
      }
    }),
  );
}

export async function signInInvite(code: string): Promise<ActionResult> {
  if (signingIn()) return { ok: false };
  return withBusy('auth', async () => {
    try {
      const r = await apiCall<SignInResult>('POST', '/v1/auth/invite', null, { code: code.trim() });
      return await finishSignIn(r);
    } catch (e) {
      return failure(e);
    }
  });
}

export async function logout(): Promise<void> {
  if (boost().isActive()) await boost().stop();
  saveProfile();
  if (!app.ownOnly.value) {
    const token = app.token.value;
    await apiCall('POST', '/v1/logout', token).catch(() => null);
    // The native side keeps the tokens of the player's own relays through this.
    await callOr('set_node_tokens', { tokens: {} }, null);
  }
  remove(KEYS.session);
  stopNodeRefresh();
  await sessionHooks.onLeave().catch(() => {});
  await sessionHooks.endGameMode().catch(() => {});
  clearToasts();
  resetUserState();
  app.nodes.value = nodeList([], false);
  navigate('login');
}

export function selectGame(id: string): void {
  if (boost().isActive() || !isKnownGame(id)) return;
  app.selectedGame.value = id;
  applyBoostSettings();
  saveProfile();
  navigate('main');
}

/** From the library: adds the game to "my games" and selects it where it stands. */
export function addGame(id: string): void {
  if (!isKnownGame(id)) return;
  if (!app.enabledGames.value.includes(id)) app.enabledGames.value = [...app.enabledGames.value, id];
  app.modal.value = null;
  if (!boost().isActive()) {
    app.selectedGame.value = id;
    applyBoostSettings();
  }
  saveProfile();
}

/** Removing keeps the selection when it is still enabled; the last game stays. */
export function removeGame(id: string): void {
  const rest = app.enabledGames.value.filter((g) => g !== id);
  if (rest.length === 0 || boost().isActive()) return;
  app.enabledGames.value = rest;
  if (!rest.includes(app.selectedGame.value)) app.selectedGame.value = rest[0];
  applyBoostSettings();
  saveProfile();
}

/** Restores a game mode left on by a run that ended abruptly. */
export async function restoreInterruptedGameMode(): Promise<void> {
  const snapshot = readJson<unknown>(KEYS.gameModeSnapshot);
  if (snapshot == null) return;
  try {
    await invoke('sys_restore', { snapshot });
    remove(KEYS.gameModeSnapshot);
    notify('info', t(msg('Настройки ПК восстановлены')), t(msg('Прошлая сессия завершилась внезапно — вернули всё как было')), false);
  } catch {
    // Kept for the next start.
  }
}
