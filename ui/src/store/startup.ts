import { boost } from '../boost';
import { startBoost } from '../boost/app';
import { initLanguage, LANG_KEY, type LangId } from '../i18n';
import { EVENTS, initBridge, listen } from '../native/bridge';
import { startBridgeRules } from './bridge-rules';
import { saveProfile } from './profile';
import { restoreInterruptedGameMode, restoreSession } from './session';
import { app } from './state';
import { KEYS, readJson, writeText } from './storage';
import type { Route } from './types';
import { startUpdater } from './update';

let clock: ReturnType<typeof setInterval> | null = null;

/**
 * The start-up sequence; the word mark shows until `ready`, which also waits for
 * `loadScreen` of the first screen (sign-in, or the main screen once signed in).
 */
export async function startApp(loadScreen: (route: Route) => Promise<void> = async () => {}): Promise<void> {
  // The dictionary and the first screen's code load while the native side is
  // reached: dropping a leftover tunnel (the page's first call) needs no text.
  const language = initLanguage(globalThis.localStorage ?? null, navigator.language);
  void loadScreen(readJson(KEYS.session) ? 'main' : 'login').catch(() => {});
  await initBridge();
  await startBoost();
  document.documentElement.lang = await language;
  await restoreInterruptedGameMode();
  await restoreSession();
  // A screen whose code failed to arrive is fetched again when it is drawn.
  await loadScreen(app.user.value ? app.route.value : 'login').catch(() => {});
  app.ready.value = true;
  listen(EVENTS.toggleBoost, () => boost().toggle());
  startBridgeRules();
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
