import '@fontsource/inter/latin-600.css';
import '@fontsource/inter/latin-800.css';
import '@fontsource/inter/cyrillic-600.css';
import '@fontsource/inter/cyrillic-800.css';
import './styles/overlay.css';
import { render } from 'preact';
import { signal } from '@preact/signals';
import { Pill } from './components/Pill';
import { initLanguage } from './i18n';
import { createNativeBridge, EVENTS, nativeHandler } from './native/bridge';
import { traceEnabled, traceReport } from './native/trace';
import type { OverlayData } from './store/bridge-rules';

const latest = signal<OverlayData | null>(null);

function OverlayRoot() {
  const d = latest.value;
  if (!d) return null;
  return (
    <div class={`overlay-root${d.corner % 2 === 1 ? ' right' : ''}`}>
      <Pill data={d} />
    </div>
  );
}

// The window is empty until the first event, so its texts are loaded then: they
// no longer compete with the main window's start-up in the shared web process,
// and are never loaded while the overlay is off.
let drawing = false;

function show(data: OverlayData): void {
  latest.value = data;
  if (drawing) return;
  drawing = true;
  void initLanguage(globalThis.localStorage ?? null, navigator.language).then((id) => {
    document.documentElement.lang = id;
    render(<OverlayRoot />, document.getElementById('overlay')!);
  });
}

function start() {
  const handler = nativeHandler();
  if (handler) {
    const bridge = createNativeBridge(handler, window);
    const trace = traceEnabled();
    bridge.listen(EVENTS.overlay, (p) => {
      show(p as OverlayData);
      if (trace) traceReport((cmd, args) => bridge.invoke(cmd, args), { overlay: p });
    });
  } else if ('BroadcastChannel' in window) {
    // The simulated main window mirrors its pill here for development.
    new BroadcastChannel('tk-overlay').onmessage = (e: MessageEvent<{ event: string; payload: OverlayData }>) => {
      if (e.data?.event === EVENTS.overlay) show(e.data.payload);
    };
  }
}

start();
