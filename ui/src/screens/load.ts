import { signal } from '@preact/signals';
import type { ComponentType } from 'preact';
import type { Route } from '../store/types';

/**
 * The parts of the window that arrive as chunks of their own: every screen, the
 * game library and the developer panel. The first load carries only the code the
 * start-up needs; start-up waits for the first screen (sign-in or the main screen)
 * before the word mark goes, and everything else follows right after the first
 * paint, so a click on the sidebar normally finds its screen already here.
 */
export type Part = Route | 'library' | 'dev';

// Each part has props of its own (the developer panel's onClose, none for the others).
type AnyComponent = ComponentType<any>;

const LOADERS: Record<Part, () => Promise<AnyComponent>> = {
  login: () => import('./Login').then((m) => m.Login),
  main: () => import('./Boost').then((m) => m.MainScreen),
  servers: () => import('./Servers').then((m) => m.ServersScreen),
  friends: () => import('./Friends').then((m) => m.FriendsScreen),
  optimize: () => import('./Optimize').then((m) => m.OptimizeScreen),
  history: () => import('./History').then((m) => m.HistoryScreen),
  settings: () => import('./Settings').then((m) => m.Settings),
  library: () => import('../components/Library').then((m) => m.Library),
  dev: () => import('../sim/DevPanel').then((m) => m.DevPanel),
};

/** The parts whose code has arrived; the layout draws a part once it is here. */
export const loadedParts = signal<Partial<Record<Part, AnyComponent>>>({});

const loading = new Map<Part, Promise<void>>();

/** Fetches a part once; a failed fetch is tried again at the next call. */
export function loadPart(part: Part): Promise<void> {
  let p = loading.get(part);
  if (!p) {
    p = LOADERS[part]().then((c) => {
      loadedParts.value = { ...loadedParts.value, [part]: c };
    });
    p.catch(() => loading.delete(part));
    loading.set(part, p);
  }
  return p;
}

/** The part now, or undefined while its chunk is on its way (which this call starts). */
export function partNow(part: Part): AnyComponent | undefined {
  const c = loadedParts.value[part];
  if (!c) void loadPart(part).catch(() => {});
  return c;
}

/** Every screen and the library, after the first paint (the developer panel waits for its key). */
export function preloadParts(): void {
  const all: Part[] = ['login', 'main', 'servers', 'friends', 'optimize', 'history', 'settings', 'library'];
  requestAnimationFrame(() =>
    setTimeout(() => {
      for (const part of all) void loadPart(part).catch(() => {});
    }, 0),
  );
}
