import { Plus } from 'lucide-preact';
import { useState } from 'preact/hooks';
import { t } from '../i18n';
import type { ActionResult } from '../native/commands';
import { addOwnNode } from '../store/own-nodes';
import { saveProfile } from '../store/profile';
import { logout } from '../store/session';
import { Button, Card, Row } from './ui';

/** "Добавить свой узел": the invite code the relay printed, pasted whole. */
export function AddOwnNode({ onDone }: { onDone: () => void }) {
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [result, setResult] = useState<ActionResult | null>(null);

  const submit = async (e: Event) => {
    e.preventDefault();
    setBusy(true);
    const r = await addOwnNode(code, saveProfile);
    setBusy(false);
    setResult(r);
    if (r.ok) onDone();
  };

  return (
    <form class="own-node-form" data-own-node-form onSubmit={submit}>
      <label>
        <span class="field-label">{t('Код узла')}</span>
        <textarea
          rows={3}
          spellcheck={false}
          value={code}
          placeholder="trelk-node:…"
          onInput={(e) => setCode((e.currentTarget as HTMLTextAreaElement).value)}
        />
      </label>
      <p class="muted small">{t('Код печатает команда trelk-relay invite на вашем сервере')}</p>
      {result?.fields?.code && (
        <p class="form-error" role="alert">
          {result.fields.code}
        </p>
      )}
      <div class="row-aside">
        <Button variant="primary" type="submit" busy={busy} disabled={busy || !code.trim()}>
          <Plus size={14} />
          {t('Добавить')}
        </Button>
        <Button variant="ghost" onClick={onDone}>
          {t('Отмена')}
        </Button>
      </div>
    </form>
  );
}

/** In place of the account card when the player came in without an account. */
export function OwnOnlyCard() {
  return (
    <Card title={t('Аккаунт')} class="own-only-card">
      <Row title={t('Только свои узлы')} sub={t('Без аккаунта: ускорение идёт только через ваши узлы')}>
        <Button variant="primary" onClick={() => void logout()} data-action="sign-in">
          {t('Войти в аккаунт')}
        </Button>
      </Row>
    </Card>
  );
}
