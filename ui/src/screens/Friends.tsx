import { Check, Copy } from 'lucide-preact';
import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n';
import type { ActionResult } from '../native/commands';
import { normalizeRoomCode, ROOM_CODE_LENGTH } from '../rules/account';
import { copyText } from '../components/copy';
import { Button, Card, Spinner } from '../components/ui';
import { lanCreate, lanJoin, lanLeave } from '../store/lan';
import { app } from '../store/state';

const STEPS = ['Создайте комнату и отправьте код друзьям', 'Друзья вводят код у себя в trelk', 'В игре выберите «Сетевая игра / LAN» — вы увидите друг друга'];
const COPIED_MS = 1500;

function Outside() {
  const [code, setCode] = useState('');
  const [result, setResult] = useState<ActionResult | null>(null);
  const busy = app.busy.value['lan'] === true;
  const join = async (e: Event) => {
    e.preventDefault();
    setResult(await lanJoin(code));
  };
  return (
    <div class="grid-2">
      <Card title={t('Создать комнату')}>
        <p class="muted">{t('Получите код и отправьте его друзьям. До 8 человек.')}</p>
        <div class="card-actions">
          <Button variant="primary" data-action="lan-create" busy={busy} disabled={busy} onClick={() => void lanCreate()}>
            {t('Создать')}
          </Button>
        </div>
      </Card>
      <Card title={t('Войти по коду')}>
        <p class="muted">{t('Введите код, который прислал друг.')}</p>
        <form class="join-form" onSubmit={join}>
          <input
            name="code"
            class="code-input"
            placeholder="ABC123"
            value={code}
            aria-label={t('Код комнаты')}
            onInput={(e) => {
              const el = e.currentTarget as HTMLInputElement;
              const next = normalizeRoomCode(el.value).slice(0, ROOM_CODE_LENGTH);
              el.value = next;
              setCode(next);
            }}
          />
          <Button variant="primary" type="submit" busy={busy} disabled={busy || code.length !== ROOM_CODE_LENGTH}>
            {t('Войти')}
          </Button>
        </form>
        {(result?.fields?.code ?? result?.error) && (
          <p class="form-error" role="alert">
            {result?.fields?.code ?? result?.error}
          </p>
        )}
      </Card>
    </div>
  );
}

function Room() {
  const room = app.lan.value!;
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    if (!copied) return;
    const h = setTimeout(() => setCopied(false), COPIED_MS);
    return () => clearTimeout(h);
  }, [copied]);
  const alone = room.members.length <= 1;
  return (
    <Card class="room-card">
      <div class="room-head">
        <div>
          <div class="muted small">{t('Код комнаты')}</div>
          <div class="room-code num" data-code={room.code}>
            {room.code}
          </div>
        </div>
        <Button data-action="copy" onClick={() => void copyText(room.code).then((ok) => ok && setCopied(true))}>
          {copied ? <Check size={15} /> : <Copy size={15} />}
          {copied ? t('Скопировано') : t('Копировать')}
        </Button>
        <Button variant="danger" data-action="lan-leave" onClick={() => lanLeave()}>
          {t('Выйти из комнаты')}
        </Button>
      </div>
      <p class="muted">{t('Отправьте код друзьям. В игре выберите «Сетевая игра / LAN» — сервер появится в списке.')}</p>
      <table class="members">
        <thead>
          <tr>
            <th>{t('Игрок')}</th>
            <th>{t('Адрес в сети')}</th>
            <th>{t('Пинг')}</th>
          </tr>
        </thead>
        <tbody>
          {room.members.map((m) => (
            <tr key={m.id} data-member={m.id}>
              <td>
                {m.nickname}
                {m.you && t(' (вы)')}
                {m.host && <span class="chip host">{t('хост')}</span>}
              </td>
              <td class="num">{m.virtualIp}</td>
              <td class="num">{m.ping === null ? '—' : t('{0} мс', [m.ping])}</td>
            </tr>
          ))}
        </tbody>
      </table>
      {alone && (
        <div class="waiting muted">
          <Spinner /> {t('Ждём друзей…')}
        </div>
      )}
    </Card>
  );
}

export function FriendsScreen() {
  return (
    <div class="screen friends">
      <header class="screen-head">
        <h1>
          {t('Игра с друзьями')} <span class="chip demo">{t('демо')}</span>
        </h1>
        <p class="subtitle">{t('Своя локальная сеть через наши узлы: как будто вы за одним роутером')}</p>
      </header>
      {app.lan.value ? <Room /> : <Outside />}
      <ol class="steps">
        {STEPS.map((s, i) => (
          <li key={s}>
            <span class="step-n">{i + 1}</span>
            {t(s)}
          </li>
        ))}
      </ol>
    </div>
  );
}
