import { signal } from '@preact/signals';
import { render } from 'preact';
import { Pill } from './components/Pill';
import { initLanguage } from './i18n';
import { traceEnabled, traceReport } from './native/trace';
import type { OverlayData } from './store/bridge-rules';

type Invoke = (cmd: string, args: Record<string, unknown>) => Promise<unknown>;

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

/**
 * Loads the texts and draws the pill; resolves with what shows each event. `invoke`
 * is the shell's (null in the simulated mirror), for the test trace.
 */
export async function startOverlay(invoke: Invoke | null): Promise<(data: OverlayData) => void> {
  const id = await initLanguage(globalThis.localStorage ?? null, navigator.language);
  document.documentElement.lang = id;
  render(<OverlayRoot />, document.getElementById('overlay')!);
  const trace = invoke !== null && traceEnabled();
  return (data) => {
    latest.value = data;
    if (trace) traceReport(invoke, { overlay: data });
  };
}
