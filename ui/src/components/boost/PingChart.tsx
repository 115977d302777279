import { samples } from '../../boost/view';
import { SAMPLES_KEPT } from '../../boost/controller';
import { t } from '../../i18n';
import type { PingSample } from '../../store/types';

const W = 600;
const H = 180;
const TOP = 100;

const x = (slot: number) => (slot / (SAMPLES_KEPT - 1)) * W;
const y = (ms: number) => H - (Math.min(ms, TOP) / TOP) * H;

/** Polyline runs of present values; a missing value breaks the line. */
function runs(list: readonly PingSample[], key: 'boost' | 'direct'): [number, number][][] {
  const offset = SAMPLES_KEPT - list.length;
  const out: [number, number][][] = [];
  let cur: [number, number][] = [];
  list.forEach((s, i) => {
    const v = s[key];
    if (v === null) {
      if (cur.length) out.push(cur);
      cur = [];
    } else {
      cur.push([x(offset + i), y(v)]);
    }
  });
  if (cur.length) out.push(cur);
  return out;
}

const line = (pts: [number, number][]) => pts.map(([a, b], i) => `${i ? 'L' : 'M'}${a.toFixed(1)},${b.toFixed(1)}`).join('');
const area = (pts: [number, number][]) => `${line(pts)}L${pts[pts.length - 1][0].toFixed(1)},${H}L${pts[0][0].toFixed(1)},${H}Z`;

/** The last minute of pings: node (green, solid, with area) against direct (grey, dashed). */
export function PingChart() {
  const list = samples.value;
  if (list.length === 0) {
    return <div class="chart-empty muted">{t('График появится после запуска ускорения')}</div>;
  }
  const node = runs(list, 'boost');
  const direct = runs(list, 'direct');
  const last = node.length ? node[node.length - 1][node[node.length - 1].length - 1] : null;
  const lastIsNewest = last !== null && list[list.length - 1].boost !== null;
  return (
    <div class="chart-box">
      <div class="chart-axis">
        {[80, 40, 0].map((v) => (
          <span key={v} style={{ top: `${100 - v}%` }}>
            {v}
          </span>
        ))}
      </div>
      <svg class="chart" viewBox={`0 0 ${W} ${H}`} preserveAspectRatio="none" data-samples={list.length}>
        <defs>
          <linearGradient id="tk-area" x1="0" y1="0" x2="0" y2="1">
            <stop offset="0" stop-color="#4ade80" stop-opacity="0.22" />
            <stop offset="1" stop-color="#4ade80" stop-opacity="0" />
          </linearGradient>
        </defs>
        {[20, 60, 100].map((g) => (
          <line key={g} class="chart-grid" x1="0" x2={W} y1={y(g)} y2={y(g)} />
        ))}
        {node.map((pts, i) => (
          <path key={`a${i}`} d={area(pts)} fill="url(#tk-area)" />
        ))}
        {direct.map((pts, i) => (
          <path key={`d${i}`} class="chart-direct" d={line(pts)} />
        ))}
        {node.map((pts, i) => (
          <path key={`n${i}`} class="chart-node" d={line(pts)} />
        ))}
      </svg>
      {lastIsNewest && last && <span class="chart-dot" style={{ left: `${(last[0] / W) * 100}%`, top: `${(last[1] / H) * 100}%` }} />}
    </div>
  );
}
