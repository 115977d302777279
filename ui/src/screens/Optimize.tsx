import { CircleCheck, CircleX, TriangleAlert } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import { osText } from '../platform';
import { wifiAdvice, wifiBars, wifiDetails } from '../rules/optimize';
import { scoreLevel, type CheckItem, type FixId, type Level } from '../rules/pccheck';
import { Confirm, tm } from '../components/optimize-ui';
import { ResourcesCard } from '../components/Resources';
import { Button, Card, Toggle } from '../components/ui';
import {
  applyFix,
  boostRunning,
  disableGameMode,
  enableGameMode,
  GAME_MODE_TEXTS,
  gameModeItemsShown,
  hasNicSnapshot,
  restoreNic,
  runPcCheck,
  toggleGameModeItem,
  tuneNic,
} from '../store/optimize';
import { setSetting } from '../store/settings';
import { app } from '../store/state';

const NIC_WARNING = 'Интернет пропадёт на 2–3 секунды, пока карта перезапускается. Не делайте этого во время матча';
const STOP_BOOST_FIRST = 'Остановите ускорение: карта перезапустится';

function LevelIcon({ level }: { level: Level }) {
  if (level === 'ok') return <CircleCheck size={16} class="lvl ok" aria-hidden="true" />;
  if (level === 'warn') return <TriangleAlert size={16} class="lvl warn" aria-hidden="true" />;
  return <CircleX size={16} class="lvl bad" aria-hidden="true" />;
}

function Ring({ score, running }: { score: number | null; running: boolean }) {
  const r = 30;
  const c = 2 * Math.PI * r;
  const level = score === null ? null : scoreLevel(score);
  const label = score !== null ? String(score) : running ? '…' : '—';
  return (
    <div class={`ring ${level ?? ''}`} role="img" aria-label={score !== null ? t('Оценка {0} из 100', [score]) : label} data-score={score ?? ''}>
      <svg viewBox="0 0 72 72" aria-hidden="true">
        <circle cx="36" cy="36" r={r} class="ring-track" />
        {score !== null && <circle cx="36" cy="36" r={r} class="ring-value" stroke-dasharray={`${(score / 100) * c} ${c}`} />}
      </svg>
      <span class="ring-label num">{label}</span>
    </div>
  );
}

function CheckRow({ item, onFix }: { item: CheckItem; onFix: (fix: FixId) => void }) {
  const busy = app.busy.value;
  const fix = item.fix;
  const nicLocked = fix?.id === 'nic' && boostRunning();
  return (
    <div class={`check-item ${item.level}`} data-item={item.id}>
      <LevelIcon level={item.level} />
      <div class="check-text">
        <div class="check-title">{tm(item.title)}</div>
        <div class="check-sub">{tm(item.text)}</div>
      </div>
      {fix && (
        <Button
          class="small"
          data-fix={fix.id}
          busy={busy[`fix_${fix.id}`]}
          disabled={busy[`fix_${fix.id}`] || nicLocked}
          title={nicLocked ? t(STOP_BOOST_FIRST) : undefined}
          onClick={() => onFix(fix.id)}
        >
          {t(fix.label)}
        </Button>
      )}
    </div>
  );
}

function PcCheckCard({ confirmNic }: { confirmNic: (then: () => void) => void }) {
  const check = app.sys.check.value;
  const error = app.sys.checkError.value;
  const running = app.busy.value['check'] === true;
  const [showOk, setShowOk] = useState(false);

  useEffect(() => {
    if (!app.sys.check.peek() && !app.busy.peek()['check']) void runPcCheck();
  }, []);

  const problems = check?.items.filter((i) => i.level !== 'ok') ?? [];
  const fine = check?.items.filter((i) => i.level === 'ok') ?? [];
  const summary = check
    ? problems.length
      ? t('Можно улучшить: {0}', [problems.length])
      : t('Всё готово к игре')
    : running
      ? t('Проверяем сеть, видеокарту, память и диск…')
      : t('Найдём, что мешает игре');
  const onFix = (fix: FixId) => (fix === 'nic' ? confirmNic(() => void applyFix('nic')) : void applyFix(fix));

  return (
    <Card class="check-card">
      <div class="check-head">
        <Ring score={check?.score ?? null} running={running} />
        <div class="check-head-text">
          <h2>{t('Проверка ПК')}</h2>
          <div class="muted">{summary}</div>
        </div>
        <Button class="small" data-action="recheck" busy={running} disabled={running} onClick={() => void runPcCheck()}>
          {t('Проверить снова')}
        </Button>
      </div>
      {error && !check && (
        <p class="form-error" role="alert">
          {error}
        </p>
      )}
      {problems.map((item) => (
        <CheckRow key={item.id} item={item} onFix={onFix} />
      ))}
      {fine.length > 0 && (
        <button type="button" class="text-link ok-toggle" aria-expanded={showOk} onClick={() => setShowOk(!showOk)}>
          {t('В порядке: {0}', [fine.length])}
        </button>
      )}
      {showOk && fine.map((item) => <CheckRow key={item.id} item={item} onFix={onFix} />)}
    </Card>
  );
}

function GameModeCard() {
  const active = app.sys.gameModeActive.value;
  const s = app.settings.value;
  const shown = gameModeItemsShown();
  const any = shown.some((id) => s.gameModeItems.includes(id));
  return (
    <Card
      class="gamemode-card"
      title={
        <span>
          {t('Игровой режим')}{' '}
          <span class={`chip ${active ? 'good' : ''}`} data-state={active ? 'on' : 'off'}>
            {active ? t('активен') : t('выключен')}
          </span>
        </span>
      }
      aside={
        active ? (
          <Button class="small" data-action="gamemode-off" onClick={() => void disableGameMode()}>
            {t('Вернуть')}
          </Button>
        ) : (
          <Button variant="primary" class="small" data-action="gamemode-on" disabled={!any} onClick={() => void enableGameMode()}>
            {t('Включить')}
          </Button>
        )
      }
    >
      <div class="row">
        <div class="row-text">
          <div class="row-title">{t('Включать вместе с ускорением')}</div>
        </div>
        <Toggle label={t('Включать вместе с ускорением')} checked={s.gameMode} onChange={(v) => void setSetting('gameMode', v)} />
      </div>
      <div class="gm-items">
        {shown.map((id) => {
          const [title, sub] = GAME_MODE_TEXTS[id];
          return (
            <div class="gm-item" key={id} data-item={id} title={t(osText(sub))}>
              <span>{t(osText(title))}</span>
              <Toggle label={t(osText(title))} checked={s.gameModeItems.includes(id)} disabled={active} onChange={(v) => void toggleGameModeItem(id, v)} />
            </div>
          );
        })}
      </div>
    </Card>
  );
}

function WifiBox() {
  const w = app.sys.wifi.value;
  if (!w) return null;
  const bars = wifiBars(w.signal);
  return (
    <div class={`wifi-box${w.signal < 50 ? ' weak' : ''}`}>
      <div class="wifi-head">
        <span class="bars" aria-hidden="true">
          {[1, 2, 3, 4].map((i) => (
            <span key={i} class={i <= bars ? 'lit' : ''} style={{ height: `${4 + i * 3}px` }} />
          ))}
        </span>
        <b>{w.ssid ?? 'Wi-Fi'}</b>
      </div>
      <div class="muted small">{wifiDetails(w).map(tm).join(' · ')}</div>
      <ul class="advice">
        {wifiAdvice(w).map((m) => (
          <li key={m.s}>{tm(m)}</li>
        ))}
      </ul>
    </div>
  );
}

function NetworkCard({ confirmNic }: { confirmNic: (then: () => void) => void }) {
  const nic = app.sys.nic.value;
  const nicError = app.sys.nicError.value;
  const busy = app.busy.value['nic'] === true;
  const boosting = boostRunning();
  const saving = nic?.options.some((o) => o.saving) ?? false;
  // "Вернуть как было" needs the stored record of the old values; without it the button would do nothing.
  const canRestore = !!nic && nic.tuned && !saving && hasNicSnapshot();
  return (
    <Card
      class="network-card"
      title={
        <span class="net-title">
          {t('Сеть')} <span class="muted small">{nic ? nic.adapter : nicError ? '' : t('Ищем сетевую карту…')}</span>
        </span>
      }
    >
      {nicError && (
        <p class="form-error" role="alert">
          {nicError}
        </p>
      )}
      <WifiBox />
      {nic && nic.options.length > 0 && (
        <div class="nic-box">
          <div class="row">
            <div class="row-text">
              <div class="row-title">{t('Энергосбережение карты')}</div>
              <div class="row-sub">{saving ? t('Карта «засыпает» между пакетами — отсюда скачки пинга') : t('Выключено — карта всегда на полной скорости')}</div>
            </div>
            {canRestore ? (
              <Button class="small" data-action="nic-restore" busy={busy} disabled={busy || boosting} onClick={() => void restoreNic()}>
                {t('Вернуть как было')}
              </Button>
            ) : saving ? (
              <Button
                class="small"
                data-action="nic-tune"
                busy={busy}
                disabled={busy || boosting}
                title={boosting ? t(STOP_BOOST_FIRST) : undefined}
                onClick={() => confirmNic(() => void tuneNic())}
              >
                {t('Отключить')}
              </Button>
            ) : null}
          </div>
          <div class="chips">
            {nic.options.map((o) => (
              <span key={o.keyword} class={`chip${o.saving ? ' warn' : ''}`} title={o.keyword}>
                {o.name}
              </span>
            ))}
          </div>
        </div>
      )}
    </Card>
  );
}

export function OptimizeScreen() {
  const [confirm, setConfirm] = useState<{ yes: string; then: () => void } | null>(null);
  const askFix = (then: () => void) => setConfirm({ yes: t('Да, отключить'), then });
  const askTune = (then: () => void) => setConfirm({ yes: t('Отключить'), then });
  return (
    <div class="screen optimize">
      <header class="screen-head">
        <h1>{t('Оптимизация ПК')}</h1>
        <p class="subtitle">{t('Убираем то, что мешает игре на компьютере и в домашней сети')}</p>
      </header>
      <div class="grid-2">
        <div class="col">
          <PcCheckCard confirmNic={askFix} />
        </div>
        <div class="col">
          <GameModeCard />
          <NetworkCard confirmNic={askTune} />
        </div>
      </div>
      <ResourcesCard />
      {confirm && <Confirm text={t(NIC_WARNING)} yes={confirm.yes} onYes={confirm.then} onClose={() => setConfirm(null)} />}
    </div>
  );
}
