import { Zap } from 'lucide-preact';
import { gameById, regionOf } from '../catalog/games';
import { t } from '../i18n';
import { BusyBanner } from '../components/BusyBanner';
import { Placeholder } from '../components/Placeholder';
import { GameIcon } from '../components/ui';
import { app } from '../store/state';

export function MainScreen() {
  const g = gameById(app.selectedGame.value);
  const r = regionOf(g, app.settings.value.gameRegions);
  const found = app.detected.value.some((d) => d.id === g.id);
  return (
    <div class="screen">
      <div class="crumbs">
        {t('Мои игры')} <span>›</span> {t(g.name)}
      </div>
      <header class="game-head">
        <GameIcon mono={g.mono} size="lg" />
        <div>
          <h1>{t(g.name)}</h1>
          <div class="chips">
            {found ? (
              <span class="chip good">{t('Игра найдена')}</span>
            ) : (
              <span class="chip warn" title={t('Ускорение заработает, когда игра запустится')}>
                {t('Игра не найдена на ПК')}
              </span>
            )}
            <span class="chip">{t('Сервер {0}', [r.short])}</span>
            <span class="chip">{t('Игра не изменяется')}</span>
          </div>
        </div>
      </header>
      <BusyBanner />
      <div class="boost-hero" data-placeholder>
        <button type="button" class="boost-btn" disabled>
          <Zap size={20} />
          {t('Ускорить')}
          <kbd>Alt B</kbd>
        </button>
        <p class="muted">{t('Ускорение появится в следующей версии приложения')}</p>
      </div>
    </div>
  );
}

export const ServersScreen = () => <Placeholder title={t('Серверы')} />;
export const HistoryScreen = () => <Placeholder title={t('История')} subtitle={t('Все сессии с ускорением на этом аккаунте')} />;
