import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-800.css';
import '@fontsource/inter/cyrillic-600.css';
import '@fontsource/inter/cyrillic-800.css';
import './styles/overlay.css';
import { createNativeBridge, EVENTS, nativeHandler } from './native/bridge';
import type { OverlayData } from './store/bridge-rules';

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

// The overlay shares the main window's web process and shows nothing until its
// first event, so until then it loads only this file and the bridge: nothing of it
// competes with the main window's start-up. The pill, its texts and the test trace
// come with the first event; events that arrive meanwhile are shown in order.
let show: ((data: OverlayData) => void) | null = null;
let pending: OverlayData[] | null = null;

function receive(data: OverlayData, invoke: Invoke | null): void {
  if (show) return show(data);
  if (pending) {
    pending.push(data);
    return;
  }
  pending = [data];
  void import('./overlay-view')
    .then((v) => v.startOverlay(invoke))
    .then((s) => {
      for (const d of pending ?? []) s(d);
      pending = null;
      show = s;
    });
}

const handler = nativeHandler();
if (handler) {
  const bridge = createNativeBridge(handler, window);
  bridge.listen(EVENTS.overlay, (p) => receive(p as OverlayData, (cmd, args) => bridge.invoke(cmd, args)));
} else if ('BroadcastChannel' in window) {
  // The simulated main window mirrors its pill here for development.
  new BroadcastChannel('tk-overlay').onmessage = (e: MessageEvent<{ event: string; payload: OverlayData }>) => {
    if (e.data?.event === EVENTS.overlay) receive(e.data.payload, null);
  };
}
