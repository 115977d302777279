import { effect } from '@preact/signals';
import { msg, t } from '../i18n';
import { EVENTS, invoke, shell } from '../native/bridge';
import { shownVerdict, type VerdictFlash } from '../boost/verdict';
import { app } from './state';
import type { BoostState, Phase } from './types';

const TRAY: Partial<Record<Phase, string>> = {
  boosted: msg('trelk — ускорено через {0}'),
  direct_faster: msg('trelk — напрямую сейчас быстрее'),
  offline: msg('trelk — нет сети'),
  node_down: msg('trelk — узел недоступен'),
  error: msg('trelk — ошибка ускорения'),
  idle: msg('trelk — ускорение выключено'),
};

export function trayText(b: BoostState): string {
  const text = TRAY[b.phase] ?? msg('trelk — подключаемся…');
  return t(text, [(b.nodeId ?? '').toUpperCase()]);
}

export interface OverlayData {
  phase: Phase;
  ping: number | null;
  direct: number | null;
  node: string | null;
  opacity: number;
  corner: number;
  /** 2 while boosted with every packet duplicated over a second node (absent otherwise). */
  paths?: number;
  /** After Stop, for a few seconds: the run's verdict (phase "idle"). */
  verdict?: VerdictFlash;
}

function meanOfLast3(values: (number | null)[]): number | null {
  const present = values.slice(-3).filter((v): v is number => typeof v === 'number');
  return present.length ? Math.round(present.reduce((a, b) => a + b, 0) / present.length) : null;
}

export function overlayData(b: BoostState, opacity: number, corner: number): OverlayData {
  const verdict = b.phase === 'idle' ? shownVerdict.value : null;
  return {
    ...(verdict ? { verdict } : {}),
    ...(b.phase === 'boosted' && b.paths === 2 ? { paths: 2 } : {}),
    phase: b.phase,
    ping: meanOfLast3(b.samples.map((s) => s.boost)),
    direct: meanOfLast3(b.samples.map((s) => s.direct)),
    node: b.nodeId ? b.nodeId.toUpperCase() : null,
    opacity,
    corner,
  };
}

export function overlayVisible(): boolean {
  const running = app.boost.value.phase !== 'idle' || shownVerdict.value !== null;
  return app.user.value !== null && app.settings.value.overlay && running;
}

/** The last values handed to the shell; only differences are sent again. */
const sent = {
  hideOnClose: undefined as boolean | undefined,
  tray: undefined as string | undefined,
  autostart: undefined as boolean | undefined,
  place: undefined as string | undefined,
  overlay: undefined as string | undefined,
};

export function resetBridgeMemory(): void {
  sent.hideOnClose = sent.tray = sent.autostart = sent.place = sent.overlay = undefined;
}

const ignore = () => {};

/** Brings the shell in line with the state; cheap when nothing changed. */
export function applyBridgeRules(): void {
  const s = app.settings.value;
  const user = app.user.value;
  const b = app.boost.value;

  if (s.minimizeToTray !== sent.hideOnClose) {
    sent.hideOnClose = s.minimizeToTray;
    invoke('set_hide_on_close', { value: s.minimizeToTray }).catch(ignore);
  }

  const tray = trayText(b);
  if (tray !== sent.tray) {
    sent.tray = tray;
    invoke('set_tray_status', { text: tray }).catch(ignore);
  }

  if (user && s.autostart !== sent.autostart) {
    sent.autostart = s.autostart;
    shell.setAutostart(s.autostart).catch(ignore);
  }

  const visible = overlayVisible();
  const place = `${visible}|${s.overlayCorner}`;
  if (place !== sent.place) {
    sent.place = place;
    invoke('overlay_place', { corner: s.overlayCorner, visible }).catch(ignore);
  }
  if (visible) {
    const data = JSON.stringify(overlayData(b, s.overlayOpacity, s.overlayCorner));
    if (data !== sent.overlay) {
      sent.overlay = data;
      shell.emitTo('overlay', EVENTS.overlay, JSON.parse(data)).catch(ignore);
    }
  } else {
    sent.overlay = undefined;
  }
}

/** Evaluates the rules now and again whenever a state they read changes. */
export function startBridgeRules(): () => void {
  return effect(() => applyBridgeRules());
}
