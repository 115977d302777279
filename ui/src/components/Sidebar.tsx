import { Gauge, History, MessageCircle, Plus, Send, Server, Settings, Users, Zap, Download } from 'lucide-preact';
import type { ComponentType } from 'preact';
import { gameById } from '../catalog/games';
import { msg, t } from '../i18n';
import { shell } from '../native/bridge';
import { navigate } from '../store/nav';
import { selectGame } from '../store/session';
import { app } from '../store/state';
import type { Route } from '../store/types';
import { installUpdate, PACKAGED_UPDATE } from '../store/update';
import { Button, GameIcon, ProviderIcon } from './ui';

export const NAV: readonly { route: Route; title: string; Icon: ComponentType<{ size?: number }> }[] = [
  { route: 'main', title: msg('Ускорение'), Icon: Zap },
  { route: 'servers', title: msg('Серверы'), Icon: Server },
  { route: 'friends', title: msg('С друзьями'), Icon: Users },
  { route: 'optimize', title: msg('Оптимизация'), Icon: Gauge },
  { route: 'history', title: msg('История'), Icon: History },
  { route: 'settings', title: msg('Настройки'), Icon: Settings },
];

export const COMMUNITY = {
  telegram: 'https://t.me/trelk_app',
  discord: 'https://discord.gg/trelk',
};

function meanLast5NodePings(): number | null {
  const v = app.boost.value.samples.map((s) => s.boost).filter((x): x is number => typeof x === 'number').slice(-5);
  return v.length ? Math.round(v.reduce((a, b) => a + b, 0) / v.length) : null;
}

function UpdateCard() {
  const u = app.update.value;
  if (!u) return null;
  const downloading = u.progress !== null;
  return (
    <div class="update-card">
      <div class="update-title">
        <Download size={14} />
        {t('Обновление {0}', [u.version])}
      </div>
      <div class="update-notes">{u.notes ?? t('Новая версия trelk')}</div>
      {u.packaged ? (
        <div class="update-notes update-packaged">{t(PACKAGED_UPDATE)}</div>
      ) : (
        <Button variant="primary" class="small" disabled={downloading} onClick={() => void installUpdate()}>
          {downloading ? t('Скачиваем · {0}%', [Math.round((u.progress ?? 0) * 100)]) : t('Обновить')}
        </Button>
      )}
      {downloading && (
        <div class="progress">
          <span style={{ width: `${Math.round((u.progress ?? 0) * 100)}%` }} />
        </div>
      )}
    </div>
  );
}

export function Sidebar() {
  const route = app.route.value;
  const boosted = app.boost.value.phase === 'boosted';
  const active = app.boost.value.phase !== 'idle';
  const user = app.user.value;
  const selected = app.selectedGame.value;
  const selPing = active ? meanLast5NodePings() : null;

  return (
    <aside class="sidebar">
      <nav class="nav">
        {/* The friends room runs through the service's nodes: it needs an account. */}
        {NAV.filter((n) => !(app.ownOnly.value && n.route === 'friends')).map(({ route: r, title, Icon }) => (
          <button type="button" key={r} class={`nav-item${route === r ? ' active' : ''}`} data-route={r} onClick={() => navigate(r)}>
            <Icon size={17} />
            <span>{t(title)}</span>
            {r === 'main' && boosted && <span class="on-badge">{t('ВКЛ')}</span>}
          </button>
        ))}
      </nav>

      <div class="side-section">
        <div class="side-head">
          <span>{t('Мои игры')}</span>
          <button type="button" class="iconbtn small" title={t('Добавить игру')} aria-label={t('Добавить игру')} onClick={() => (app.modal.value = 'library')}>
            <Plus size={15} />
          </button>
        </div>
        <div class="my-games">
          {app.enabledGames.value.map((id) => {
            const g = gameById(id);
            const isSel = id === selected;
            const locked = active && !isSel;
            return (
              <button
                type="button"
                key={id}
                data-game={id}
                class={`game-item${isSel ? ' selected' : ''}`}
                disabled={locked}
                title={locked ? t('Остановите ускорение, чтобы сменить игру') : undefined}
                onClick={() => selectGame(id)}
              >
                <GameIcon mono={g.mono} size="sm" />
                <span class="game-name">{t(g.name)}</span>
                {isSel && selPing !== null && <span class="game-ping">{t('{0} мс', [selPing])}</span>}
              </button>
            );
          })}
        </div>
      </div>

      <div class="side-bottom">
        <UpdateCard />
        <div class="community">
          <div class="side-head"><span>{t('Сообщество')}</span></div>
          <div class="community-links">
            <button type="button" class="link-btn" onClick={() => shell.openUrl(COMMUNITY.telegram).catch(() => {})}>
              <Send size={14} /> Telegram
            </button>
            <button type="button" class="link-btn" onClick={() => shell.openUrl(COMMUNITY.discord).catch(() => {})}>
              <MessageCircle size={14} /> Discord
            </button>
          </div>
        </div>
        {user && (
          <button type="button" class="user-row" onClick={() => navigate('settings')}>
            <span class="badge-round">{user.nickname.charAt(0).toUpperCase()}</span>
            <span class="user-nick">{user.nickname}</span>
            {user.accounts[0] && <ProviderIcon provider={user.accounts[0].provider} size={16} />}
          </button>
        )}
      </div>
    </aside>
  );
}
