import { boost } from '../boost';
import { startBoost } from '../boost/app';
import { initLanguage, LANG_KEY, type LangId } from '../i18n';
import { EVENTS, initBridge, listen } from '../native/bridge';
import { startBridgeRules } from './bridge-rules';
import { startDesktopCaps } from './desktop-caps';
import { saveProfile } from './profile';
import { restoreInterruptedGameMode, restoreSession } from './session';
import { app } from './state';
import { KEYS, readJson, writeText } from './storage';
import type { Route } from './types';
import { startUpdater } from './update';

let clock: ReturnType<typeof setInterval> | null = null;

/** The parts of the page that start-up loads beside its own steps. */
export interface StartParts {
  /** The code of a screen: `ready` waits for the first one (sign-in, or the main screen once signed in). */
  loadScreen(route: Route): Promise<void>;
  /** Draws the window; the word mark of index.html shows until then. */
  mount?(): Promise<void>;
  /** Hooks in what follows a session (network watch, game mode); awaited before the session is restored. */
  sessionHooks?(): Promise<void>;
}

/** The start-up sequence; the word mark shows until `ready`. */
export async function startApp(parts: StartParts = { loadScreen: async () => {} }): Promise<void> {
  await initBridge();
  // The page's first call (dropping a leftover tunnel) goes out before anything
  // else is fetched: it needs neither texts nor the view.
  await startBoost();
  const language = initLanguage(globalThis.localStorage ?? null, navigator.language);
  void parts.loadScreen(readJson(KEYS.session) ? 'main' : 'login').catch(() => {});
  void parts.mount?.();
  const hooks = parts.sessionHooks?.();
  document.documentElement.lang = await language;
  await restoreInterruptedGameMode();
  await hooks;
  await restoreSession();
  // A screen whose code failed to arrive is fetched again when it is drawn.
  await parts.loadScreen(app.user.value ? app.route.value : 'login').catch(() => {});
  app.ready.value = true;
  listen(EVENTS.toggleBoost, () => boost().toggle());
  startBridgeRules();
  startDesktopCaps();
  startUpdater();
  clock ??= setInterval(() => (app.now.value = Date.now()), 1000);
}

/** Choosing a language stores it and reloads, so every text is redrawn. */
export function chooseLanguage(id: LangId): void {
  writeText(LANG_KEY, id);
  if (app.user.value) {
    // Kept with the profile too, though only "tk.lang" decides the language.
    app.settings.value = { ...app.settings.value, language: id };
    saveProfile();
  }
  location.reload();
}
