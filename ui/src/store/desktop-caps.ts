import { signal } from '@preact/signals';
import { EVENTS, listen, shell } from '../native/bridge';

export type HotkeyMode = 'x11' | 'portal' | 'pending' | 'none';

/** What the desktop can do on this session (the Linux desktop says; others do not). */
export interface DesktopCaps {
  hotkeys: { mode: HotkeyMode; keys: Record<string, string> };
  overlay: boolean;
}

/** null where the desktop does not say (Windows, the browser): everything works there. */
export const desktopCaps = signal<DesktopCaps | null>(null);

const MODES: ReadonlySet<string> = new Set<HotkeyMode>(['x11', 'portal', 'pending', 'none']);

export function readCaps(v: unknown): DesktopCaps | null {
  if (!v || typeof v !== 'object') return null;
  const { hotkeys, overlay } = v as { hotkeys?: { mode?: unknown; keys?: unknown }; overlay?: unknown };
  if (!hotkeys || typeof hotkeys.mode !== 'string' || !MODES.has(hotkeys.mode)) return null;
  const keys: Record<string, string> = {};
  if (hotkeys.keys && typeof hotkeys.keys === 'object') {
    for (const [id, text] of Object.entries(hotkeys.keys)) if (typeof text === 'string') keys[id] = text;
  }
  return { hotkeys: { mode: hotkeys.mode as HotkeyMode, keys }, overlay: overlay !== false };
}

/** Asks once and follows the changes (the portal answers after the page has started). */
export function startDesktopCaps(): void {
  listen(EVENTS.desktopCaps, (p) => (desktopCaps.value = readCaps(p)));
  shell
    .desktopCaps()
    .then((p) => (desktopCaps.value = readCaps(p)))
    .catch(() => {});
}

/** The keys of a hotkey as the portal wrote them ("Alt+B"), one per cap. */
export function splitTrigger(text: string): string[] {
  return text
    .split('+')
    .map((k) => k.trim())
    .filter((k) => k.length > 0);
}
