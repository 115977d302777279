import { boost } from '../boost';
import { startBoost } from '../boost/app';
import { initLanguage, LANG_KEY, type LangId } from '../i18n';
import { EVENTS, initBridge, listen } from '../native/bridge';
import { startBridgeRules } from './bridge-rules';
import { saveProfile } from './profile';
import { restoreInterruptedGameMode, restoreSession } from './session';
import { app } from './state';
import { writeText } from './storage';
import { startUpdater } from './update';

let clock: ReturnType<typeof setInterval> | null = null;

/** The start-up sequence; the word mark shows until `ready`. */
export async function startApp(): Promise<void> {
  const id = await initLanguage(globalThis.localStorage ?? null, navigator.language);
  document.documentElement.lang = id;
  await initBridge();
  await startBoost();
  await restoreInterruptedGameMode();
  await restoreSession();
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
