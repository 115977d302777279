import '../styles/boost.css';
import type { ComponentChildren } from 'preact';
import { ChevronDown, Zap } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { forceBoost, pingTest, selectNode, selectRegion, toggleBoost, type GainResult } from '../boost/app';
import * as view from '../boost/view';
import { gameById, regionOf, type Game } from '../catalog/games';
import { nodeById } from '../catalog/nodes';
import { fmtClock, fmtNum } from '../format';
import { t } from '../i18n';
import { BusyBanner } from '../components/BusyBanner';
import { AnimatedNumber } from '../components/boost/AnimatedNumber';
import { PingChart } from '../components/boost/PingChart';
import { Card, Flag, GameIcon, Spinner, Toggle } from '../components/ui';
import { setSetting } from '../store/settings';
import { app } from '../store/state';
import type { Settings } from '../store/types';


/** Closes a drop-down on a click elsewhere or Escape. */
function useDropdown(): [boolean, (v: boolean) => void, preact.RefObject<HTMLDivElement | null>] {
  const [open, setOpen] = useState(false);
  const ref = useRef<HTMLDivElement>(null);
  useEffect(() => {
    if (!open) return;
    const onDown = (e: MouseEvent) => ref.current && !ref.current.contains(e.target as Node) && setOpen(false);
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && setOpen(false);
    document.addEventListener('mousedown', onDown);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('mousedown', onDown);
      document.removeEventListener('keydown', onKey);
    };
  }, [open]);
  return [open, setOpen, ref];
}

function RegionPicker({ game }: { game: Game }) {
  const [open, setOpen, ref] = useDropdown();
  const r = regionOf(game, app.settings.value.gameRegions);
  if (game.regions.length === 1) return <span class="chip">{t('Сервер {0}', [r.short])}</span>;
  return (
    <div class="dropdown" ref={ref}>
      <button type="button" class="chip chip-btn" data-region-picker onClick={() => setOpen(!open)}>
        {t('Сервер {0}', [r.short])}
        <ChevronDown size={13} />
      </button>
      {open && (
        <div class="menu" role="menu">
          <div class="menu-title">{t('Регион сервера игры')}</div>
          {game.regions.map((x) => (
            <button
              type="button"
              role="menuitem"
              key={x.id}
              data-region={x.id}
              class={`menu-item${x.id === r.id ? ' on' : ''}`}
              onClick={() => {
                setOpen(false);
                void selectRegion(game.id, x.id);
              }}
            >
              <b>{x.short}</b>
              <span class="muted">{t(x.title)}</span>
            </button>
          ))}
        </div>
      )}
    </div>
  );
}

function NodeChip() {
  const n = nodeById(app.nodes.value, view.nodeId.value);
  if (!n) return null;
  return (
    <span class="chip" data-node-chip={n.id}>
      <Flag country={n.country} />
      {t(n.city)}
    </span>
  );
}

function Header({ game }: { game: Game }) {
  const found = app.detected.value.some((d) => d.id === game.id);
  return (
    <>
      <div class="crumbs">
        {t('Мои игры')} <span>›</span> {t(game.name)}
      </div>
      <header class="game-head">
        <GameIcon mono={game.mono} size="lg" />
        <div>
          <h1>{t(game.name)}</h1>
          <div class="chips">
            {found ? (
              <span class="chip good">{t('Игра найдена')}</span>
            ) : (
              <span class="chip warn" title={t('Ускорение заработает, когда игра запустится')}>
                {t('Игра не найдена на ПК')}
              </span>
            )}
            <RegionPicker game={game} />
            <span class="chip">{t('Игра не изменяется')}</span>
            <NodeChip />
          </div>
        </div>
      </header>
    </>
  );
}

function RunClock() {
  const since = view.startedAt.value;
  if (since === null) return null;
  return <span class="run-clock num">{fmtClock(app.now.value - since)}</span>;
}

function GainTest({ game }: { game: Game }) {
  const region = regionOf(game, app.settings.value.gameRegions).id;
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<{ key: string; r: GainResult } | null>(null);
  const key = `${game.id}|${region}`;
  const run = async () => {
    setBusy(true);
    try {
      setResult({ key, r: await pingTest() });
    } finally {
      setBusy(false);
    }
  };
  const r = result?.key === key ? result.r : null;
  const code = nodeById(app.nodes.value, r?.best)?.code ?? '';
  return (
    <div class="gain-test">
      <button type="button" class="btn btn-ghost" data-gain-test disabled={busy} onClick={() => void run()}>
        {busy && <Spinner />}
        {busy ? t('Меряем маршруты…') : t('Проверить выигрыш')}
      </button>
      {r &&
        !busy &&
        (r.gain !== null && r.gain > 3 ? (
          <span class="chip good" data-gain>{t('Через {0} будет −{1} мс (сейчас {2})', [code, r.gain, r.direct ?? '—'])}</span>
        ) : (
          <span class="chip" data-gain>{t('Сейчас напрямую и так быстро — {0} мс', [r.direct ?? '—'])}</span>
        ))}
    </div>
  );
}

function BoostControl({ game }: { game: Game }) {
  const p = view.phase.value;
  if (p === 'idle') {
    return (
      <div class="boost-control idle">
        <button type="button" class="boost-btn" data-boost onClick={() => void toggleBoost()}>
          <Zap size={20} />
          {t('Ускорить')}
          <kbd>Alt B</kbd>
        </button>
        <GainTest game={game} />
      </div>
    );
  }
  const busy = p === 'measuring' || p === 'connecting' || p === 'switching';
  const tone = p === 'boosted' ? 'good' : p === 'direct_faster' ? 'warn' : busy ? '' : 'bad';
  const n = view.note.value;
  const failoverNote = p === 'boosted' && view.failedFrom.value !== null;
  return (
    <div class="boost-control active" data-phase={p}>
      <div class={`status-pill ${tone}`} data-status>
        {busy ? <Spinner size={16} /> : <span class={`dot${p === 'boosted' ? ' pulse' : ''}`} />}
        <span class="status-text">{p === 'boosted' ? t('Ускорено') : n}</span>
        {p === 'boosted' && <RunClock />}
      </div>
      <div class="boost-actions">
        {(p === 'direct_faster' || p === 'node_down') && (
          <button type="button" class="btn btn-primary" data-force onClick={() => void forceBoost()}>
            {t('Всё равно включить')}
          </button>
        )}
        <button type="button" class="btn" data-stop onClick={() => void toggleBoost()}>
          {busy ? t('Отмена') : t('Остановить')}
        </button>
      </div>
      {failoverNote && <span class="chip warn">{n}</span>}
    </div>
  );
}

function Tile({ label, sub, children, tone }: { label: string; sub?: string; children: ComponentChildren; tone?: string }) {
  return (
    <div class={`tile ${tone ?? ''}`}>
      <div class="tile-label">
        {label}
        {sub && <span class="muted"> · {sub}</span>}
      </div>
      <div class="tile-value">{children}</div>
    </div>
  );
}

function PingTile() {
  return (
    <Tile label={t('Пинг')} sub={view.showsNode.value ? t('через узел') : t('напрямую')}>
      <AnimatedNumber value={view.pingNow.value} />
      <small>{t('мс')}</small>
    </Tile>
  );
}

function GainTile() {
  const g = view.gainNow.value;
  return (
    <Tile label={t('Выигрыш')} tone={g !== null && g > 0 ? 'good' : ''}>
      <span class="num" data-gain-tile>{g === null ? '—' : g > 0 ? `−${fmtNum(g)}` : '0'}</span>
      <small>{t('мс')}</small>
    </Tile>
  );
}

function JitterTile() {
  return (
    <Tile label={t('Джиттер')}>
      <AnimatedNumber value={view.jitterNow.value} decimals={1} />
      <small>{t('мс')}</small>
    </Tile>
  );
}

function LossTile() {
  return (
    <Tile label={t('Потери пакетов')}>
      <span class="num">{fmtNum(view.lossNow.value)}</span>
      <small>%</small>
    </Tile>
  );
}

function Tiles() {
  return (
    <div class="tiles">
      <PingTile />
      <GainTile />
      <JitterTile />
      <LossTile />
    </div>
  );
}

function ChartCard({ game }: { game: Game }) {
  const r = regionOf(game, app.settings.value.gameRegions);
  return (
    <Card
      class="chart-card"
      title={t('Пинг до {0}', [r.short])}
      aside={
        <div class="legend">
          <span class="lg-node">trelk</span>
          <span class="lg-direct">{t('Напрямую')}</span>
          <span class="muted">{t('последняя минута')}</span>
        </div>
      }
    >
      <PingChart />
    </Card>
  );
}

function NodePicker() {
  const [open, setOpen, ref] = useDropdown();
  const s = app.settings.value;
  const nodes = app.nodes.value;
  const shown = nodeById(nodes, view.nodeId.value ?? s.preferredNode);
  const m = view.measurements.value;
  return (
    <div class="dropdown" ref={ref}>
      <button type="button" class="btn small" data-node-picker onClick={() => setOpen(!open)}>
        {shown && <Flag country={shown.country} />}
        {s.autoNode ? t('Авто') : (nodeById(nodes, s.preferredNode)?.code ?? t('Авто'))}
        <ChevronDown size={13} />
      </button>
      {open && (
        <div class="menu right" role="menu">
          <div class="menu-title">{t('Узел')}</div>
          <button
            type="button"
            role="menuitem"
            class={`menu-item${s.autoNode ? ' on' : ''}`}
            data-pick="auto"
            onClick={() => {
              setOpen(false);
              void setSetting('autoNode', true);
            }}
          >
            <b>{t('Автовыбор')}</b>
            <span class="muted">{t('Самый быстрый узел')}</span>
          </button>
          {nodes.map((n) => {
            const avg = m.find((x) => x.nodeId === n.id)?.avg ?? null;
            const detail = !n.online ? t('не отвечает') : avg !== null ? t('до сервера {0} мс', [Math.round(avg)]) : t('загрузка {0}%', [n.load]);
            return (
              <button
                type="button"
                role="menuitem"
                key={n.id}
                data-pick={n.id}
                disabled={!n.online}
                class={`menu-item${!s.autoNode && s.preferredNode === n.id ? ' on' : ''}`}
                onClick={() => {
                  setOpen(false);
                  void selectNode(n.id);
                }}
              >
                <span class="menu-node">
                  <Flag country={n.country} />
                  {t(n.city)}
                </span>
                <span class="muted">
                  {n.code} · {detail}
                </span>
              </button>
            );
          })}
        </div>
      )}
    </div>
  );
}

function Diagram({ game }: { game: Game }) {
  const r = regionOf(game, app.settings.value.gameRegions);
  const node = nodeById(app.nodes.value, view.nodeId.value ?? app.settings.value.preferredNode);
  const toServer = view.nodeToServer.value;
  const live = view.phase.value === 'boosted';
  const backup = live && view.paths.value === 2 ? nodeById(app.nodes.value, view.backupNodeId.value) : undefined;
  return (
    <div class={`route-diagram${live ? ' live' : ''}`}>
      <span class="rd-stop">{t('Вы')}</span>
      <span class="rd-seg">{live && <i class="rd-dots" />}</span>
      <span class="rd-stop node">
        {node?.code ?? t('Авто')}
        {backup && (
          <span class="rd-dual" title={t('Пакеты идут ещё и через {0} — меньше потерь', [backup.code])}>
            ×2
          </span>
        )}
      </span>
      <span class="rd-seg long">
        {live && <i class="rd-dots" />}
        {live && toServer !== null && <em>{t('{0} мс до сервера', [toServer])}</em>}
      </span>
      <span class="rd-stop">{r.short.split(' ')[0].slice(0, 4)}</span>
    </div>
  );
}

function SettingToggle({ k, title, sub }: { k: keyof Settings & ('autoNode' | 'gamePriority' | 'dualPath' | 'discordViaNode' | 'boostClient'); title: string; sub: string }) {
  const on = app.settings.value[k];
  return (
    <div class="row">
      <div class="row-text">
        <div class="row-title">{title}</div>
        <div class="row-sub">{sub}</div>
      </div>
      <Toggle checked={on} label={title} onChange={(v) => void setSetting(k, v)} />
    </div>
  );
}

function DualPathToggle() {
  const backup = nodeById(app.nodes.value, view.backupNodeId.value);
  const sub = view.phase.value === 'boosted' && backup ? t('Пакеты идут ещё и через {0} — меньше потерь', [backup.code]) : t('Дублирует пакеты через 2 узла: меньше потерь, ×2 трафика');
  return <SettingToggle k="dualPath" title={t('Двойной канал')} sub={sub} />;
}

function RouteCard({ game }: { game: Game }) {
  return (
    <Card class="route-card" title={t('Маршрут')} aside={<NodePicker />}>
      <Diagram game={game} />
      <SettingToggle k="autoNode" title={t('Автовыбор узла')} sub={t('Переключит, если найдётся быстрее')} />
      <SettingToggle k="gamePriority" title={t('Приоритет игры')} sub={t('Повышает приоритет процесса')} />
      <DualPathToggle />
      <SettingToggle k="discordViaNode" title={t('Discord через узел')} sub={t('Голосовой чат идёт тем же быстрым маршрутом, что и игра')} />
      <SettingToggle k="boostClient" title={t('Ускорять клиент')} sub={t('Лобби, чат, загрузка матча')} />
    </Card>
  );
}

/** "Ускорение": the game, its boost, the last minute of pings and the route. */
export function MainScreen() {
  // While a run is on, the screen shows the game being boosted.
  const game = gameById(view.boostGame.value ?? app.selectedGame.value);
  return (
    <div class="screen boost-screen">
      <Header game={game} />
      <div class="boost-hero">
        <BoostControl game={game} />
        <Tiles />
      </div>
      <BusyBanner />
      <div class="boost-grid">
        <ChartCard game={game} />
        <RouteCard game={game} />
      </div>
    </div>
  );
}
