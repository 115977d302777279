import '../styles/boost.css';
import { Plus, RefreshCw, Trash2 } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { measureRoutes, selectNode } from '../boost/app';
import { DIRECT_MARGIN_MS } from '../boost/controller';
import * as view from '../boost/view';
import { gameById, regionOf } from '../catalog/games';
import { nodeById, type RelayNode } from '../catalog/nodes';
import { fmtNum, fmtTimeSec } from '../format';
import { t } from '../i18n';
import { AddOwnNode } from '../components/OwnNodes';
import { RoutedGames } from '../components/RoutedGames';
import { isLinux } from '../platform';
import { Card, Flag, Spinner, Toggle } from '../components/ui';
import { removeOwnNode } from '../store/own-nodes';
import { saveProfile } from '../store/profile';
import { setSetting } from '../store/settings';
import { app } from '../store/state';
import type { RouteStats } from '../store/types';

interface RouteRow {
  stats: RouteStats;
  node: RelayNode | null;
}

/** Direct first, then answering nodes fastest first, then the silent ones. */
export function orderRoutes(m: readonly RouteStats[], nodes: readonly RelayNode[]): RouteRow[] {
  const direct = m.find((x) => x.nodeId === 'direct');
  const rows = m.filter((x) => x.nodeId !== 'direct').map((stats) => ({ stats, node: nodeById(nodes, stats.nodeId) ?? null }));
  const answered = rows.filter((r) => r.stats.avg !== null).sort((a, b) => a.stats.avg! - b.stats.avg!);
  const silent = rows.filter((r) => r.stats.avg === null);
  return [...(direct ? [{ stats: direct, node: null }] : []), ...answered, ...silent];
}

function RouteLine({ row, scale, best, fast }: { row: RouteRow; scale: number; best: boolean; fast: boolean }) {
  const s = row.stats;
  const name = row.node ? t('Через {0}', [t(row.node.city)]) : t('Напрямую через провайдера');
  const width = s.avg === null ? 100 : Math.min(100, (s.avg / scale) * 100);
  return (
    <div class={`route-row${best && fast ? ' best' : ''}${s.avg === null ? ' silent' : ''}`} data-route={s.nodeId}>
      <div class="route-name">
        {row.node && <Flag country={row.node.country} />}
        <span>{name}</span>
        {row.node && <span class="muted small">{row.node.code}</span>}
        {best && <span class={`chip small ${fast ? 'good' : ''}`}>{t('лучший')}</span>}
      </div>
      <div class="route-meta muted small">
        <span>{t('джиттер {0} мс', [fmtNum(s.jitter)])}</span>
        <span>{t('потери {0}%', [Math.round(s.loss * 100)])}</span>
      </div>
      <div class="route-avg num">{s.avg === null ? t('нет ответа') : t('{0} мс', [fmtNum(s.avg)])}</div>
      <div class="bar">
        <span style={{ width: `${width}%` }} />
      </div>
    </div>
  );
}

/** "Серверы": every route to the game's region, measured 10 times each, and the node list. */
export function ServersScreen() {
  const game = gameById(app.selectedGame.value);
  const region = regionOf(game, app.settings.value.gameRegions);
  const nodes = app.nodes.value;
  const onlineKey = nodes
    .filter((n) => n.online)
    .map((n) => n.id)
    .join(',');
  const [result, setResult] = useState<{ m: RouteStats[]; at: number } | null>(null);
  const [busy, setBusy] = useState(false);
  const [adding, setAdding] = useState(false);
  const run = useRef(0);

  const measure = async () => {
    const my = ++run.current;
    setBusy(true);
    try {
      const m = await measureRoutes();
      if (my === run.current) setResult({ m, at: Date.now() });
    } finally {
      if (my === run.current) setBusy(false);
    }
  };

  useEffect(() => {
    setResult(null);
    void measure();
    // A measurement still running when the screen closes is dropped.
    return () => void ++run.current;
  }, [game.id, region.id, onlineKey]);

  const s = app.settings.value;
  const rows = result ? orderRoutes(result.m, nodes) : [];
  const direct = result?.m.find((x) => x.nodeId === 'direct')?.avg ?? null;
  const bestRow = rows.find((r) => r.node && r.stats.avg !== null) ?? null;
  const fast = bestRow !== null && (direct === null || bestRow.stats.avg! < direct - DIRECT_MARGIN_MS);
  const scale = Math.max(80, ...rows.map((r) => r.stats.avg ?? 0));
  const boosted = view.phase.value === 'boosted' ? view.nodeId.value : null;

  return (
    <div class="screen servers-screen">
      <header class="screen-head servers-head">
        <div>
          <h1>{t('Серверы')}</h1>
          <p class="subtitle">
            {t('{0} · сервер {1}', [t(game.name), region.short])}
            {result && t(' · замер {0}', [fmtTimeSec(result.at)])}
          </p>
        </div>
        <div class="row-aside">
          <button type="button" class="btn" data-remeasure disabled={busy} onClick={() => void measure()}>
            {busy ? <Spinner /> : <RefreshCw size={14} />}
            {t('Перемерить')}
          </button>
          <span class="muted small">{t('Автовыбор')}</span>
          <Toggle checked={s.autoNode} label={t('Автовыбор')} onChange={(v) => void setSetting('autoNode', v)} />
        </div>
      </header>
      <Card title={t('Пинг до {0} по маршрутам', [region.short])}>
        {!result ? (
          <p class="muted routes-wait">
            <Spinner /> {t('Меряем маршруты…')}
          </p>
        ) : (
          <div class="routes">
            {rows.map((r) => (
              <RouteLine key={r.stats.nodeId} row={r} scale={scale} best={r === bestRow} fast={fast} />
            ))}
          </div>
        )}
      </Card>
      {isLinux() && <RoutedGames />}
      <Card
        title={t('Узлы')}
        aside={
          !adding && (
            <button type="button" class="btn small" data-add-own-node onClick={() => setAdding(true)}>
              <Plus size={14} />
              {t('Добавить свой узел')}
            </button>
          )
        }
      >
        {adding && <AddOwnNode onDone={() => setAdding(false)} />}
        {nodes.length === 0 && !adding && <p class="muted">{t('Пока нет узлов: добавьте свой по коду с вашего сервера')}</p>}
        <table class="table nodes-table">
          <thead>
            <tr>
              <th>{t('Узел')}</th>
              <th>{t('Статус')}</th>
              <th>{t('До сервера')}</th>
              <th>{t('Загрузка')}</th>
              <th />
            </tr>
          </thead>
          <tbody>
            {nodes.map((n) => {
              const avg = result?.m.find((x) => x.nodeId === n.id)?.avg ?? null;
              const selected = !s.autoNode && s.preferredNode === n.id;
              const status = boosted === n.id ? t('Вы здесь') : n.online ? t('Онлайн') : t('Не отвечает');
              return (
                <tr key={n.id} data-node={n.id}>
                  <td>
                    <span class="menu-node">
                      {n.own ? <span class="chip small own-mark">{t('свой')}</span> : <Flag country={n.country} />}
                      {n.own ? n.code : t(n.city)} {!n.own && <span class="muted small">{n.code}</span>}
                    </span>
                  </td>
                  <td class={boosted === n.id ? 'good' : n.online ? '' : 'bad'}>{status}</td>
                  <td class="num">{avg === null ? '—' : t('{0} мс', [fmtNum(avg)])}</td>
                  <td>
                    <span class="load">
                      <span class="bar small">
                        <span style={{ width: `${Math.min(100, n.load)}%` }} />
                      </span>
                      <span class="num">{n.load}%</span>
                    </span>
                  </td>
                  <td>
                    <button type="button" class={`btn small${selected ? ' btn-ghost' : ''}`} disabled={!n.online} data-select={n.id} onClick={() => void selectNode(n.id)}>
                      {selected ? t('Выбран') : t('Выбрать')}
                    </button>
                    {n.own && (
                      <button
                        type="button"
                        class="iconbtn small"
                        data-remove-own={n.id}
                        title={t('Убрать узел')}
                        aria-label={t('Убрать узел')}
                        disabled={boosted === n.id}
                        onClick={() => void removeOwnNode(n.id, saveProfile)}
                      >
                        <Trash2 size={14} />
                      </button>
                    )}
                  </td>
                </tr>
              );
            })}
          </tbody>
        </table>
        <div class="foot-notes muted small">
          {!app.ownOnly.value && <span>{t('Скоро новые локации')}</span>}
          <span>{t('При выборе узла вручную автовыбор выключается')}</span>
        </div>
      </Card>
    </div>
  );
}
