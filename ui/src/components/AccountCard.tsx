import { LogOut } from 'lucide-preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { PROVIDERS } from '../catalog/providers';
import { fmtDate } from '../format';
import { t } from '../i18n';
import type { ActionResult } from '../native/commands';
import { linkProvider, unlinkProvider, updateNickname } from '../store/account';
import { logout } from '../store/session';
import { app } from '../store/state';
import { Button, Card, ProviderIcon, Row } from './ui';

function toDate(v: number | string): number {
  return typeof v === 'number' ? v : Date.parse(v);
}

function NicknameEditor({ onDone }: { onDone: () => void }) {
  const [value, setValue] = useState(app.user.value?.nickname ?? '');
  const [result, setResult] = useState<ActionResult | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const saving = app.busy.value['nickname'] === true;
  useEffect(() => input.current?.focus(), []);
  const save = async (e: Event) => {
    e.preventDefault();
    const r = await updateNickname(value);
    setResult(r);
    if (r.ok) onDone();
  };
  return (
    <form class="nick-form" onSubmit={save}>
      <input ref={input} name="nickname" maxLength={16} value={value} aria-label={t('Изменить')} onInput={(e) => setValue((e.currentTarget as HTMLInputElement).value)} />
      <Button variant="primary" class="small" type="submit" busy={saving} disabled={saving}>
        {t('Сохранить')}
      </Button>
      <Button variant="ghost" class="small" onClick={onDone}>
        {t('Отмена')}
      </Button>
      {(result?.fields?.nickname ?? result?.error) && (
        <p class="form-error" role="alert">
          {result?.fields?.nickname ?? result?.error}
        </p>
      )}
    </form>
  );
}

export function AccountCard() {
  const [editing, setEditing] = useState(false);
  const [linkError, setLinkError] = useState<string | null>(null);
  const user = app.user.value;
  if (!user) return null;
  const busy = app.busy.value;
  const linkedCount = user.accounts.filter((a) => PROVIDERS.some((p) => p.key === a.provider)).length;
  const act = async (work: Promise<ActionResult>) => {
    setLinkError(null);
    const r = await work;
    if (!r.ok) setLinkError(r.error ?? Object.values(r.fields ?? {})[0] ?? null);
  };
  return (
    <Card title={t('Аккаунт')} class="account-card">
      <div class="account-head">
        <span class="badge-round big">{user.nickname.charAt(0).toUpperCase()}</span>
        <div class="account-who">
          {editing ? (
            <NicknameEditor onDone={() => setEditing(false)} />
          ) : (
            <>
              <div class="account-nick">{user.nickname}</div>
              <div class="muted">{t('Профиль с {0}', [fmtDate(toDate(user.createdAt))])}</div>
            </>
          )}
        </div>
        {!editing && (
          <Button variant="ghost" class="small" data-action="edit-nick" onClick={() => setEditing(true)}>
            {t('Изменить')}
          </Button>
        )}
      </div>
      <div class="sub-head">{t('Способы входа')}</div>
      {PROVIDERS.map((p) => {
        const acc = user.accounts.find((a) => a.provider === p.key);
        const key = `link_${p.key}`;
        const only = !!acc && linkedCount <= 1;
        return (
          <Row key={p.key} title={<span class="prov-title"><ProviderIcon provider={p.key} /> {t(p.title)}</span>} sub={acc ? acc.displayName : t('Не привязан')}>
            {acc ? (
              <Button
                variant="ghost"
                class="small"
                data-link={p.key}
                busy={busy[key]}
                disabled={busy[key] || only}
                title={only ? t('Это единственный способ входа') : undefined}
                onClick={() => void act(unlinkProvider(p.key))}
              >
                {t('Отвязать')}
              </Button>
            ) : (
              <Button class="small" data-link={p.key} busy={busy[key]} disabled={busy[key]} onClick={() => void act(linkProvider(p.key))}>
                {t('Привязать')}
              </Button>
            )}
          </Row>
        );
      })}
      {linkError && (
        <p class="form-error" role="alert" data-error="link">
          {linkError}
        </p>
      )}
      <div class="card-actions">
        <Button variant="danger" onClick={() => void logout()} data-action="logout">
          <LogOut size={15} />
          {t('Выйти из аккаунта')}
        </Button>
      </div>
    </Card>
  );
}
