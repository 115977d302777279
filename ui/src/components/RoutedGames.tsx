import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { call } from '../native/commands';
import type { ProcEntry, ResourceReport } from '../native/types';
import { copyText } from './copy';
import { Button, Card } from './ui';

/** What the player puts in Steam's launch options (Lutris and Heroic: docs/desktop.md). */
export const STEAM_LAUNCH_LINE = 'trelk run %command%';
const REFRESH_MS = 5000;

export interface RoutedGame {
  name: string;
  pid: number;
}

/** Running games not routed by process yet: the sampler's game rows (locked, not system) with no routed pid. */
export function movableGames(procs: readonly ProcEntry[], routed: readonly RoutedGame[]): ProcEntry[] {
  const taken = new Set(routed.map((g) => g.pid));
  return procs.filter((p) => p.locked && !p.system && !p.pids.some((pid) => taken.has(pid)));
}

/**
 * Linux: the games whose every packet goes through the relay because they run
 * through `trelk run`, Steam's launch-option line to copy, and a move for a game
 * already running (its open connections stay direct).
 */
export function RoutedGames() {
  const [routed, setRouted] = useState<RoutedGame[]>([]);
  const [movable, setMovable] = useState<ProcEntry[]>([]);
  const [copied, setCopied] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState<string | null>(null);

  const refresh = async () => {
    try {
      const games = await call<RoutedGame[]>('games_routed');
      const report = await call<ResourceReport>('sys_resources');
      setRouted(games);
      setMovable(movableGames(report.procs, games));
      setError(null);
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
  };
  useEffect(() => {
    void refresh();
    const id = setInterval(() => void refresh(), REFRESH_MS);
    return () => clearInterval(id);
  }, []);

  const move = async (game: ProcEntry) => {
    setBusy(game.key);
    try {
      for (const pid of game.pids) await call('game_move', { pid });
    } catch (e) {
      setError(e instanceof Error ? e.message : String(e));
    }
    setBusy(null);
    await refresh();
  };

  return (
    <Card title={t('Игры через trelk run')} class="routed-games">
      <p class="muted small">{t('Каждый пакет такой игры идёт через узел с первого соединения')}</p>
      <div class="launch-line">
        <span class="muted small">{t('Параметры запуска в Steam')}</span>
        <code data-launch-line>{STEAM_LAUNCH_LINE}</code>
        <Button data-action="copy-launch" onClick={() => void copyText(STEAM_LAUNCH_LINE).then((ok) => ok && setCopied(true))}>
          {copied ? t('Скопировано') : t('Копировать')}
        </Button>
      </div>
      {routed.length === 0 ? (
        <p class="muted small" data-routed-empty>{t('Сейчас нет игр, запущенных через trelk run')}</p>
      ) : (
        <ul class="routed-list">
          {routed.map((g) => (
            <li key={g.pid} data-routed={g.pid}>
              {g.name} <span class="muted small">{g.pid}</span>
            </li>
          ))}
        </ul>
      )}
      {movable.map((g) => (
        <div class="move-row" key={g.key} data-movable={g.key}>
          <span>{g.name}</span>
          <Button data-action="move-game" busy={busy === g.key} onClick={() => void move(g)}>
            {t('Направить через узел')}
          </Button>
          <span class="muted small">{t('только новые соединения пойдут через узел')}</span>
        </div>
      ))}
      {error && <p class="error small">{t(error)}</p>}
    </Card>
  );
}
