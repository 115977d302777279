import { boost } from '../boost';
import { msg, t } from '../i18n';
import { EVENTS, listen, shell, type UpdateProgress } from '../native/bridge';
import { notify } from './notify';
import { saveProfile } from './profile';
import { sessionHooks } from './session';
import { app } from './state';
import type { UpdateOffer } from './types';

export const UPDATE_CHECK_MS = 6 * 60 * 60 * 1000;
export const APP_VERSION = '0.2.0';
/** What a package install shows instead of the update button; the shell's refusal says the same. */
export const PACKAGED_UPDATE = msg('Установлено из пакета: обновите через менеджер пакетов');

/** The version the shell can install; kept apart from what the card shows. */
let installer: string | null = null;
let timer: ReturnType<typeof setInterval> | null = null;

export async function checkForUpdate(): Promise<void> {
  try {
    const found = await shell.checkUpdate();
    if (!found || typeof found.version !== 'string') return;
    // The same version found again keeps its card (and any running download).
    if (app.update.value?.version === found.version) return;
    const offer: UpdateOffer = { version: found.version, notes: typeof found.notes === 'string' && found.notes ? found.notes : null, progress: null };
    if (found.packageManager === true) offer.packaged = true;
    // A package install is only told about the version; the shell would refuse it.
    installer = offer.packaged ? null : found.version;
    app.update.value = offer;
  } catch {
    // The updater's errors are not the player's problem.
  }
}

export function startUpdater(): void {
  stopUpdater();
  void checkForUpdate();
  timer = setInterval(() => void checkForUpdate(), UPDATE_CHECK_MS);
}

export function stopUpdater(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

export function forgetUpdate(): void {
  installer = null;
  app.update.value = null;
}

function setProgress(p: number | null): void {
  const u = app.update.value;
  if (u) app.update.value = { ...u, progress: p };
}

export async function installUpdate(): Promise<void> {
  const u = app.update.value;
  if (!u || !installer || u.progress !== null) return;
  const version = installer;
  if (boost().isActive()) await boost().stop();
  await sessionHooks.endGameMode().catch(() => {});
  saveProfile();
  setProgress(0);
  const off = listen(EVENTS.updateProgress, (payload) => {
    const p = payload as UpdateProgress | null;
    if (!p || typeof p.received !== 'number' || !p.total) return;
    setProgress(Math.min(1, p.received / p.total));
  });
  try {
    await shell.downloadUpdate(version);
    await shell.installUpdate(version);
    setProgress(1);
    await shell.relaunch();
  } catch {
    setProgress(null);
    notify('error', t(msg('Обновление не скачалось')), t(msg('Проверьте интернет и попробуйте ещё раз')), false);
  } finally {
    off();
  }
}
