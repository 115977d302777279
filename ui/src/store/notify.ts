import { NOTICES_KEEP, saveProfile } from './profile';
import { app } from './state';
import { randomHex } from './storage';
import type { Notice, NoticeKind } from './types';

export const TOASTS_KEEP = 3;
export const TOAST_MS = 4500;
export const BELL_SHOWS = 12;

const timers = new Map<string, ReturnType<typeof setTimeout>>();

/** Shows a toast and, when persisting, files it in the bell's history. */
export function notify(kind: NoticeKind, title: string, text: string, persist = true): Notice {
  const n: Notice = { id: `n_${randomHex(24)}`, kind, title, text, at: Date.now(), read: false };
  const kept = [...app.toasts.value, n];
  for (const dropped of kept.slice(0, Math.max(0, kept.length - TOASTS_KEEP))) clearTimer(dropped.id);
  app.toasts.value = kept.slice(-TOASTS_KEEP);
  timers.set(
    n.id,
    setTimeout(() => dismissToast(n.id), TOAST_MS),
  );
  if (persist) {
    app.notices.value = [n, ...app.notices.value].slice(0, NOTICES_KEEP);
    saveProfile();
  }
  return n;
}

function clearTimer(id: string): void {
  const h = timers.get(id);
  if (h !== undefined) clearTimeout(h);
  timers.delete(id);
}

export function dismissToast(id: string): void {
  clearTimer(id);
  app.toasts.value = app.toasts.value.filter((n) => n.id !== id);
}

export function clearToasts(): void {
  for (const id of timers.keys()) clearTimer(id);
  app.toasts.value = [];
}

export function hasUnread(): boolean {
  return app.notices.value.some((n) => !n.read);
}

export function markAllRead(): void {
  if (!hasUnread()) return;
  app.notices.value = app.notices.value.map((n) => (n.read ? n : { ...n, read: true }));
  saveProfile();
}
