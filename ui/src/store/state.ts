import { signal } from '@preact/signals';
import { catalogueNodes } from '../boost/config';
import type { RelayNode } from '../catalog/nodes';
import { createSys, resetSys } from './sys-state';
import {
  defaultSettings,
  initialBoost,
  type BoostState,
  type DetectedGame,
  type LanRoom,
  type Notice,
  type Route,
  type SessionRecord,
  type Settings,
  type UpdateOffer,
  type User,
} from './types';

/** The application state: one signal per field, read by the screens. */
export const app = {
  ready: signal(false),
  route: signal<Route>('login'),
  user: signal<User | null>(null),
  settings: signal<Settings>(defaultSettings()),
  detected: signal<DetectedGame[]>([]),
  enabledGames: signal<string[]>([]),
  selectedGame: signal<string>('lol'),
  onboarded: signal(false),
  nodes: signal<RelayNode[]>(catalogueNodes()),
  boost: signal<BoostState>(initialBoost()),
  history: signal<SessionRecord[]>([]),
  notices: signal<Notice[]>([]),
  toasts: signal<Notice[]>([]),
  busy: signal<Record<string, boolean>>({}),
  modal: signal<string | null>(null),
  lan: signal<LanRoom | null>(null),
  sys: createSys(),
  update: signal<UpdateOffer | null>(null),
  now: signal(Date.now()),
  /** Bearer token of the signed-in user (kept in "tk.session"). */
  token: signal<string | null>(null),
  /** "Только свои узлы": no cloud account, the player's own relays only. */
  ownOnly: signal(false),
};

/** Back to a signed-out state; the language and the node list stay. */
export function resetUserState(): void {
  app.user.value = null;
  app.token.value = null;
  app.ownOnly.value = false;
  app.settings.value = defaultSettings();
  app.detected.value = [];
  app.enabledGames.value = [];
  app.selectedGame.value = 'lol';
  app.onboarded.value = false;
  app.boost.value = initialBoost();
  app.history.value = [];
  app.notices.value = [];
  app.toasts.value = [];
  app.busy.value = {};
  app.modal.value = null;
  app.lan.value = null;
  resetSys(app.sys);
}
