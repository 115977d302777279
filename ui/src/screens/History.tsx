import '../styles/boost.css';
import { History as HistoryIcon } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { inPeriod, lastSevenDays, summarizeRuns } from '../boost/history';
import { readableVerdict, VERDICT_TEXT, type Verdict } from '../boost/verdict';
import { gameById } from '../catalog/games';
import { nodeById } from '../catalog/nodes';
import { fmtClock, fmtDateTime, fmtDuration, fmtNum } from '../format';
import { locale, t } from '../i18n';
import { Button, Card, Flag } from '../components/ui';
import { navigate } from '../store/nav';
import { app } from '../store/state';

function Stat({ label, children }: { label: string; children: preact.ComponentChildren }) {
  return (
    <div class="tile">
      <div class="tile-label">{label}</div>
      <div class="tile-value">{children}</div>
    </div>
  );
}

function DayChart() {
  const days = lastSevenDays(app.history.value, app.now.value);
  const scale = Math.max(80, ...days.map((d) => d.direct ?? 0));
  const weekday = new Intl.DateTimeFormat(locale(), { weekday: 'short' });
  return (
    <Card
      title={t('Средний пинг по дням')}
      aside={
        <div class="legend">
          <span class="lg-node">{t('С нами')}</span>
          <span class="lg-direct">{t('Напрямую')}</span>
        </div>
      }
    >
      <div class="day-chart">
        {days.map((d) => (
          <div class="day" key={d.day} data-day={d.day}>
            <div class="day-bars">
              <span class="day-bar direct" style={{ height: `${((d.direct ?? 0) / scale) * 100}%` }} title={d.direct === null ? '' : t('{0} мс', [d.direct])} />
              <span class="day-bar node" style={{ height: `${((d.boost ?? 0) / scale) * 100}%` }} title={d.boost === null ? '' : t('{0} мс', [d.boost])} />
            </div>
            <span class="muted small">{weekday.format(d.day)}</span>
          </div>
        ))}
      </div>
    </Card>
  );
}

/** "История": what the boost did over the last 7 or 30 days. */
const VERDICT_CLASS = { helped: 'good', same: 'muted', direct: 'warn' } as const;
const pct = (share: number) => Math.round(share * 1000) / 10;

/** A run's verdict with its gain; the interval and the losses in the tooltip. Older runs have none. */
function VerdictCell({ verdict: v }: { verdict: Verdict | null }) {
  if (!v) return <td class="muted" data-verdict="none">—</td>;
  const title = t('Выигрыш {0} мс, 95 % интервал {1}…{2} мс; потери: напрямую {3}%, через узел {4}%', [
    v.gain,
    v.low,
    v.high,
    pct(v.lossDirect),
    pct(v.lossNode),
  ]);
  return (
    <td data-verdict={v.kind} title={title}>
      <span class={VERDICT_CLASS[v.kind]}>{t(VERDICT_TEXT[v.kind])}</span>{' '}
      <small class="muted num">{t('{0} мс', [v.gain > 0 ? `−${v.gain}` : v.gain < 0 ? `+${-v.gain}` : '0'])}</small>
    </td>
  );
}

export function HistoryScreen() {
  const [days, setDays] = useState<7 | 30>(7);
  const all = app.history.value;
  const head = (
    <header class="screen-head history-head">
      <div>
        <h1>{t('История')}</h1>
        <p class="subtitle">{t('Все сессии с ускорением на этом аккаунте')}</p>
      </div>
      {all.length > 0 && (
        <div class="segmented" role="group" aria-label={t('Период')}>
          <span class="muted small">{t('Период')}</span>
          {([7, 30] as const).map((d) => (
            <button type="button" key={d} data-period={d} class={days === d ? 'on' : ''} onClick={() => setDays(d)}>
              {d === 7 ? t('7 дней') : t('30 дней')}
            </button>
          ))}
        </div>
      )}
    </header>
  );

  if (all.length === 0) {
    return (
      <div class="screen history-screen">
        {head}
        <div class="empty-state" data-empty="all">
          <HistoryIcon size={28} />
          <h2>{t('Пока нет сессий')}</h2>
          <p class="muted">{t('Включите ускорение перед матчем — после остановки здесь появится отчёт: время, средний пинг и сколько скачков удалось избежать.')}</p>
          <Button variant="primary" onClick={() => navigate('main')}>
            {t('К ускорению')}
          </Button>
        </div>
      </div>
    );
  }

  const runs = inPeriod(all, days, app.now.value);
  const s = summarizeRuns(runs);
  return (
    <div class="screen history-screen">
      {head}
      <div class="tiles">
        <Stat label={t('В игре с trelk')}>
          <span class="num">{fmtDuration(s.totalMs)}</span>
        </Stat>
        <Stat label={t('Средний пинг')}>
          <span class="num good" data-avg-boost>{s.avgBoost === null ? '—' : t('{0} мс', [s.avgBoost])}</span>
          {s.avgDirect !== null && <small class="muted">{t('вместо {0}', [s.avgDirect])}</small>}
        </Stat>
        <Stat label={t('Скачков избежали')}>
          <span class="num">{fmtNum(s.spikes)}</span>
        </Stat>
        <Stat label={t('Сессий')}>
          <span class="num" data-count>{s.count}</span>
        </Stat>
      </div>
      <DayChart />
      <Card>
        {runs.length === 0 ? (
          <p class="muted" data-empty="period">{t('За этот период сессий нет')}</p>
        ) : (
          <table class="table runs-table">
            <thead>
              <tr>
                <th>{t('Когда')}</th>
                <th>{t('Игра')}</th>
                <th>{t('Время')}</th>
                <th>{t('Пинг')}</th>
                <th>{t('Узел')}</th>
                <th>{t('Итог')}</th>
              </tr>
            </thead>
            <tbody>
              {runs.map((r) => {
                const n = nodeById(app.nodes.value, r.nodeId);
                return (
                  <tr key={r.id} data-run={r.id}>
                    <td class="num">{fmtDateTime(r.startedAt)}</td>
                    <td>{t(gameById(r.gameId).name)}</td>
                    <td class="num">{fmtClock(r.endedAt - r.startedAt)}</td>
                    <td class="num">
                      <span class="muted">{r.avgDirect}</span> <span class="good">{t('{0} мс', [r.avgBoost])}</span>
                    </td>
                    <td>{n ? <Flag country={n.country} /> : <span class="muted small">{r.nodeId.toUpperCase()}</span>}</td>
                    <VerdictCell verdict={readableVerdict(r.verdict)} />
                  </tr>
                );
              })}
            </tbody>
          </table>
        )}
      </Card>
    </div>
  );
}
