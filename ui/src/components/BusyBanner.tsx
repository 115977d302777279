import { TriangleAlert } from 'lucide-preact';
import { fmtRate } from '../format';
import { t } from '../i18n';
import { netHogs } from '../rules/optimize';
import { navigate } from '../store/nav';
import { pauseHogs } from '../store/optimize';
import { app } from '../store/state';
import { rowName } from './optimize-ui';
import { Button } from './ui';

/** On the main screen while boosting: heavy downloads that make the ping jump. */
export function BusyBanner() {
  const phase = app.boost.value.phase;
  if (phase !== 'boosted' && phase !== 'switching') return null;
  const hogs = netHogs(app.sys.procs.value);
  if (hogs.length === 0) return null;
  const names = hogs.map((p) => rowName(p.title, p.kind).name).join(', ');
  const kbps = hogs.reduce((s, p) => s + p.downKbps + p.upKbps, 0);
  return (
    <div class="busy-banner" role="status">
      <TriangleAlert size={18} />
      <div class="busy-text">
        <b>{t('Канал занят: {0}', [names])}</b>
        <span class="muted">{t('~{0} Мбит/с уходит на загрузки, из-за этого пинг скачет', [fmtRate(kbps)])}</span>
      </div>
      <Button variant="ghost" class="small" onClick={() => navigate('optimize')}>
        {t('Подробнее')}
      </Button>
      <Button class="small" data-action="banner-pause" onClick={() => void pauseHogs()}>
        {t('Приостановить')}
      </Button>
    </div>
  );
}
