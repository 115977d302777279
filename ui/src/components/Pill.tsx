import { t } from '../i18n';
import { VERDICT_TEXT } from '../boost/verdict';
import type { OverlayData } from '../store/bridge-rules';

export const GOOD = '#4ade80';
export const WARN = '#fbbf24';
export const BAD = '#f87171';
const GREY = '#a1a1a1';

export function pingColour(ping: number | null): string {
  if (ping === null) return GREY;
  if (ping < 60) return GOOD;
  if (ping < 100) return WARN;
  return BAD;
}

export function pillLabel(d: OverlayData): string {
  if (d.phase === 'boosted') return d.node ?? '';
  // After a local error the tunnel is down and the game goes direct.
  if (d.phase === 'direct_faster' || d.phase === 'error') return t('Напрямую');
  if (d.phase === 'offline') return t('Нет сети');
  return t('Подключаемся…');
}

const VERDICT_DOT = { helped: GOOD, same: GREY, direct: WARN } as const;

/** The pill a few seconds after Stop: the run's verdict and its mean gain (the node's ping minus direct). */
function VerdictPill({ data }: { data: OverlayData }) {
  const v = data.verdict!;
  const dot = VERDICT_DOT[v.kind];
  const delta = -v.gain;
  return (
    <div class="pill" style={{ background: `rgba(10,10,10,${(data.opacity / 100).toFixed(2)})` }} data-verdict={v.kind}>
      <span class="pill-dot" style={{ background: dot, boxShadow: `0 0 8px ${dot}` }} />
      <span class="pill-ping" style={{ color: dot }}>{delta > 0 ? `+${delta}` : delta < 0 ? `−${-delta}` : '0'}</span>
      <span class="pill-unit">{t('мс')}</span>
      <span class="pill-sep" />
      <span class="pill-label">{t(VERDICT_TEXT[v.kind])}</span>
    </div>
  );
}

/** The ping pill drawn over the game, shared by overlay.html and the simulated main window. */
export function Pill({ data }: { data: OverlayData }) {
  if (data.verdict && data.phase === 'idle') return <VerdictPill data={data} />;
  const boosted = data.phase === 'boosted';
  const gain = data.ping !== null && data.direct !== null ? Math.round(data.ping - data.direct) : null;
  const dot = boosted ? GOOD : WARN;
  return (
    <div class="pill" style={{ background: `rgba(10,10,10,${(data.opacity / 100).toFixed(2)})` }} data-phase={data.phase}>
      <span class="pill-dot" style={{ background: dot, boxShadow: `0 0 8px ${dot}` }} />
      <span class="pill-ping" style={{ color: pingColour(data.ping) }}>{data.ping === null ? '—' : data.ping}</span>
      <span class="pill-unit">{t('мс')}</span>
      <span class="pill-sep" />
      <span class="pill-label">
        {pillLabel(data)}
        {boosted && data.paths === 2 && <span class="pill-dual">×2</span>}
        {boosted && gain !== null && gain < 0 && <span class="pill-gain">{gain}</span>}
      </span>
    </div>
  );
}
