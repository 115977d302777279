import { Search, X } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { searchGames } from '../catalog/games';
import { t } from '../i18n';
import { addGame } from '../store/session';
import { app } from '../store/state';
import { Button, GameIcon } from './ui';

/** "Добавить игру": the game catalogue with search. */
export function Library() {
  const [q, setQ] = useState('');
  const input = useRef<HTMLInputElement>(null);
  const close = () => (app.modal.value = null);

  useEffect(() => {
    input.current?.focus();
    const onKey = (e: KeyboardEvent) => e.key === 'Escape' && close();
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  const found = searchGames(q);
  const enabled = app.enabledGames.value;
  const detected = app.detected.value;

  return (
    <div class="modal-back" onMouseDown={(e) => e.target === e.currentTarget && close()}>
      <div class="modal" role="dialog" aria-label={t('Добавить игру')}>
        <header class="modal-head">
          <h2>{t('Добавить игру')}</h2>
          <button type="button" class="iconbtn" aria-label={t('Закрыть')} onClick={close}>
            <X size={16} />
          </button>
        </header>
        <label class="search">
          <Search size={15} />
          <input ref={input} value={q} placeholder={t('Найти игру: «кс», «дота», «тарков»…')} onInput={(e) => setQ((e.currentTarget as HTMLInputElement).value)} />
        </label>
        <div class="lib-list">
          {found.length === 0 && <p class="muted lib-empty">{t('Не нашли «{0}». Напишите нам в Discord — добавим игру в течение недели.', [q.trim()])}</p>}
          {found.map((g) => {
            const has = enabled.includes(g.id);
            const isDetected = detected.some((d) => d.id === g.id);
            return (
              <div class="lib-item" key={g.id} data-game={g.id}>
                <GameIcon mono={g.mono} />
                <div class="lib-text">
                  <div class="lib-name">{t(g.name)}</div>
                  <div class="muted small">
                    {t(g.genre)} · {g.regions.map((r) => r.short).join(', ')}
                    {isDetected && t(' · найдена на ПК')}
                  </div>
                </div>
                {has ? (
                  <span class="muted small">{t('В моих играх')}</span>
                ) : (
                  <Button class="small" onClick={() => addGame(g.id)}>
                    {t('Добавить')}
                  </Button>
                )}
              </div>
            );
          })}
        </div>
      </div>
    </div>
  );
}
