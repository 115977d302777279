import { app } from './state';
import type { Route } from './types';

/** Hooks for screens built later (entering "optimize" refreshes its data). */
export const navHooks: { onOptimize: () => void } = { onOptimize: () => {} };

/** The route actually shown for a requested one, given whether someone is signed in. */
export function resolveRoute(route: Route, signedIn: boolean): Route {
  if (!signedIn) return 'login';
  return route === 'login' ? 'main' : route;
}

export function navigate(route: Route): void {
  const next = resolveRoute(route, app.user.value !== null);
  app.modal.value = null;
  app.route.value = next;
  if (next === 'optimize') navHooks.onOptimize();
}
