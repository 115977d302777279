import { effect } from '@preact/signals';
import { invoke, isSimulated } from '../native/bridge';
import { t } from '../i18n';
import { traceEnabled, traceLines, traceReport } from '../native/trace';
import { app } from './state';

export const TRACE_POLL_MS = 250;

/**
 * Reports the main window's state whenever it changes: the route, whether a user
 * is signed in, the boost (phase, node, its paths, note, error kind, last samples,
 * measurements), the toasts on screen, the lines the boost logged, the newest
 * history records, and where the first sign-in button is while the sign-in screen
 * shows (a test clicks it there, as a user would); likewise the node list and
 * where the controls that add a relay of one's own are, and the boost screen's
 * dual-path switch with whether it is on and free to click.
 */
export function startMainTrace(): void {
  if (isSimulated() || !traceEnabled()) return;
  let last = '';
  const centreOf = (element: Element | null | undefined) => {
    const r = element?.getBoundingClientRect();
    return r && r.width > 0 ? { x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) } : null;
  };
  const centre = (selector: string) => centreOf(globalThis.document?.querySelector(selector));
  // Found by its label, as a player finds it: the switches of the route card share their markup.
  const dualSwitch = () => {
    const label = t('Двойной канал');
    const found = [...(globalThis.document?.querySelectorAll('.route-card [role=switch]') ?? [])].find((e) => e.getAttribute('aria-label') === label);
    const at = centreOf(found);
    // A toast or a menu over it takes the click: `free` says the switch itself would get it.
    const top = at && globalThis.document.elementFromPoint(at.x, at.y);
    return at && { ...at, on: found!.getAttribute('aria-checked') === 'true', free: !!top && found!.contains(top) };
  };
  const send = () => {
    const b = app.boost.value;
    const h = app.history.value;
    const button = globalThis.document?.querySelector<HTMLElement>('[data-provider]:not([disabled])');
    const r = button?.getBoundingClientRect();
    const snapshot = {
      route: app.route.value,
      signedIn: app.user.value !== null,
      boost: { phase: b.phase, nodeId: b.nodeId, paths: b.paths, backupNodeId: b.backupNodeId, note: b.note, errorKind: b.errorKind, samples: b.samples.slice(-10), measurements: b.measurements },
      // Every notice shows as a toast for a few seconds: a reader that collects their ids counts them.
      toasts: app.toasts.value.map((n) => ({ id: n.id, kind: n.kind, title: n.title, text: n.text })),
      log: traceLines.value,
      history: h.slice(0, 3),
      historyCount: h.length,
      // Changes every 5 s, so a quiet trace tells a stalled page from a steady one.
      alive: Math.floor(Date.now() / 5000),
      login: r && r.width > 0 ? { provider: button!.dataset.provider, x: Math.round(r.left + r.width / 2), y: Math.round(r.top + r.height / 2) } : null,
      nodes: app.nodes.value.map((n) => n.id),
      ownOnly: app.ownOnly.value,
      targets: {
        ownOnly: centre('[data-own-only]'),
        addOwnNode: centre('[data-add-own-node]'),
        ownCode: centre('[data-own-node-form] textarea'),
        ownSubmit: centre('[data-own-node-form] button[type=submit]'),
        ownError: globalThis.document?.querySelector('[data-own-node-form] .form-error')?.textContent ?? null,
        dualPath: dualSwitch(),
      },
    };
    const text = JSON.stringify(snapshot);
    if (text === last) return;
    last = text;
    traceReport((cmd, args) => invoke(cmd, args), snapshot);
  };
  effect(send);
  // The sign-in button appears after a render, which no signal announces.
  setInterval(send, TRACE_POLL_MS);
}
