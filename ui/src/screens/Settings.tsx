import { boost } from '../boost';
import { gameById, regionOf } from '../catalog/games';
import { msg, t } from '../i18n';
import { LanguagePicker } from '../components/LanguagePicker';
import { AccountCard } from '../components/AccountCard';
import { OwnOnlyCard } from '../components/OwnNodes';
import { Button, Card, GameIcon, Row, Toggle } from '../components/ui';
import { removeGame, rescanGames } from '../store/session';
import { osText } from '../platform';
import { desktopCaps, splitTrigger, type DesktopCaps } from '../store/desktop-caps';
import { setSetting } from '../store/settings';
import { app } from '../store/state';
import type { Settings as S } from '../store/types';
import { APP_VERSION, installUpdate, PACKAGED_UPDATE } from '../store/update';

const CORNERS = [msg('Слева сверху'), msg('Справа сверху'), msg('Слева снизу'), msg('Справа снизу')];

/** Title, the desktop's id for it (the Linux desktop binds those two), default keys. */
const HOTKEYS: readonly [string, string | null, string[]][] = [
  [msg('Включить / выключить ускорение'), 'toggle-boost', ['Alt', 'B']],
  [msg('Показать / скрыть оверлей'), null, ['Alt', 'O']],
  [msg('Открыть окно trelk'), 'show-window', ['Alt', 'G']],
];

/** The keys to show for a hotkey, or the reason there are none on this desktop. */
function hotkeyKeys(id: string | null, keys: string[], caps: DesktopCaps | null): string[] | string {
  if (!id || !caps) return keys;
  const { mode, keys: bound } = caps.hotkeys;
  if (mode === 'none') return msg('Недоступно на этом рабочем столе');
  if (mode === 'pending') return msg('Ждём ответа рабочего стола');
  if (mode === 'portal') {
    const given = splitTrigger(bound[id] ?? '');
    return given.length > 0 ? given : msg('Клавиши назначает рабочий стол');
  }
  return keys;
}

function HotkeysCard() {
  const caps = desktopCaps.value;
  return (
    <Card title={t('Горячие клавиши')}>
      {HOTKEYS.map(([title, id, keys]) => {
        const shown = hotkeyKeys(id, keys, caps);
        return (
          <Row key={title} title={t(title)}>
            {typeof shown === 'string' ? (
              <span class="muted" data-hotkey={id ?? undefined}>
                {t(shown)}
              </span>
            ) : (
              <span class="keys" data-hotkey={id ?? undefined}>
                {shown.map((k) => (
                  <kbd key={k}>{k}</kbd>
                ))}
              </span>
            )}
          </Row>
        );
      })}
    </Card>
  );
}

function SettingToggle<K extends keyof S>(props: { k: K; title: string; sub?: string; disabled?: boolean }) {
  const v = app.settings.value[props.k] as boolean;
  return (
    <Row title={t(props.title)} sub={props.sub ? t(props.sub) : undefined}>
      <Toggle label={t(props.title)} checked={v} disabled={props.disabled} onChange={(x) => void setSetting(props.k, x as S[K])} />
    </Row>
  );
}

export function Settings() {
  const s = app.settings.value;
  const active = boost().isActive();
  const games = app.enabledGames.value;
  const update = app.update.value;

  return (
    <div class="screen">
      <header class="screen-head">
        <h1>{t('Настройки')}</h1>
        <p class="subtitle">{t('Изменения сохраняются сразу')}</p>
      </header>
      <div class="grid-2">
        <div class="col">
          <Card title={t('Общие')}>
            <SettingToggle k="autostart" title={osText('Запускать вместе с Windows')} sub="Свёрнуто в трей, без окна" />
            <SettingToggle k="minimizeToTray" title="Сворачивать в трей при закрытии" sub="Ускорение продолжит работать" />
            <SettingToggle k="notifications" title="Уведомления" />
            <SettingToggle k="doNotDisturbInGame" title="Не беспокоить в игре" sub="Уведомления придут после матча" />
            <Row title={t('Язык')} sub={t('Интерфейс и уведомления')}>
              <LanguagePicker label={t('Язык')} />
            </Row>
          </Card>

          <Card title={t('Игры')}>
            {games.map((id) => {
              const g = gameById(id);
              const r = regionOf(g, s.gameRegions);
              const last = games.length <= 1;
              return (
                <Row key={id} title={<span class="prov-title"><GameIcon mono={g.mono} size="sm" /> {t(g.name)}</span>} sub={t('Сервер {0} · {1}', [r.short, t(r.title)])}>
                  <Button
                    variant="ghost"
                    class="small"
                    disabled={active || last}
                    title={last ? t('Должна остаться хотя бы одна игра') : undefined}
                    onClick={() => removeGame(id)}
                  >
                    {t('Убрать')}
                  </Button>
                </Row>
              );
            })}
            <div class="card-actions">
              <Button onClick={() => (app.modal.value = 'library')}>{t('Добавить игру')}</Button>
              <Button variant="ghost" busy={app.busy.value['detect']} disabled={app.busy.value['detect']} onClick={() => void rescanGames()}>
                {t('Найти на ПК')}
              </Button>
            </div>
          </Card>

          <HotkeysCard />
        </div>

        <div class="col">
          <Card title={t('Оверлей в игре')}>
            <SettingToggle
              k="overlay"
              title="Показывать пинг поверх игры"
              sub={desktopCaps.value?.overlay === false ? 'Оверлей недоступен на этом рабочем столе' : 'Маленькая плашка в углу экрана'}
            />
            <Row title={t('Положение')} disabled={!s.overlay}>
              <div class="corners">
                {CORNERS.map((c, i) => (
                  <button
                    type="button"
                    key={c}
                    class={`corner c${i}${s.overlayCorner === i ? ' on' : ''}`}
                    title={t(c)}
                    aria-label={t(c)}
                    aria-pressed={s.overlayCorner === i}
                    disabled={!s.overlay}
                    onClick={() => void setSetting('overlayCorner', i as S['overlayCorner'])}
                  >
                    <span />
                  </button>
                ))}
              </div>
            </Row>
            <Row title={t('Прозрачность')} disabled={!s.overlay}>
              <div class="slider">
                <input
                  type="range"
                  min={20}
                  max={100}
                  step={5}
                  value={s.overlayOpacity}
                  disabled={!s.overlay}
                  aria-label={t('Прозрачность')}
                  onInput={(e) => void setSetting('overlayOpacity', Number((e.currentTarget as HTMLInputElement).value))}
                />
                <span class="num">{s.overlayOpacity}%</span>
              </div>
            </Row>
          </Card>

          {app.ownOnly.value ? <OwnOnlyCard /> : <AccountCard />}

          <Card title="trelk" class="version-card">
            <Row
              title={t('Версия {0}', [APP_VERSION])}
              sub={
                update
                  ? t('Доступна версия {0}', [update.version]) + (update.packaged ? ` · ${t(PACKAGED_UPDATE)}` : '')
                  : t('Установлена последняя версия')
              }
            >
              {update && !update.packaged && (
                <Button variant="primary" class="small" disabled={update.progress !== null} onClick={() => void installUpdate()}>
                  {t('Обновить')}
                </Button>
              )}
            </Row>
          </Card>
        </div>
      </div>
    </div>
  );
}
