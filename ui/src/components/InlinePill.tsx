import { overlayData, overlayVisible } from '../store/bridge-rules';
import { app } from '../store/state';
import { Pill } from './Pill';

/** Outside the desktop shell there is no overlay window, so the page draws the pill itself. */
export function InlinePill() {
  if (!overlayVisible()) return null;
  const s = app.settings.value;
  const c = s.overlayCorner;
  const style: Record<string, string> = { [c >= 2 ? 'bottom' : 'top']: '16px', [c % 2 === 1 ? 'right' : 'left']: '16px' };
  return (
    <div class="inline-pill" style={style}>
      <Pill data={overlayData(app.boost.value, s.overlayOpacity, c)} />
    </div>
  );
}
