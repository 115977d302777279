import { useEffect, useState } from 'preact/hooks';
import { PROVIDERS } from '../catalog/providers';
import { t } from '../i18n';
import { apiCall, type ActionResult } from '../native/commands';
import { enterOwnOnly, signIn, signInInvite } from '../store/session';
import { app } from '../store/state';
import { shell } from '../native/bridge';
import { LanguagePicker } from '../components/LanguagePicker';
import { WordMark } from '../components/TitleBar';
import { Button, ProviderIcon, Spinner } from '../components/ui';

const TERMS_URL = 'https://trelk.app/terms';
const PRIVACY_URL = 'https://trelk.app/privacy';

export function Login() {
  const [available, setAvailable] = useState<Record<string, boolean> | null>(null);
  const [result, setResult] = useState<ActionResult | null>(null);
  const [inviteOpen, setInviteOpen] = useState(false);
  const [invite, setInvite] = useState('');

  useEffect(() => {
    apiCall<Record<string, boolean>>('GET', '/v1/auth/providers', null)
      .then((m) => setAvailable(m && typeof m === 'object' ? m : null))
      .catch(() => setAvailable(null));
  }, []);

  const busy = app.busy.value;
  const signing = busy['auth'] === true;

  const go = async (provider: string) => setResult(await signIn(provider));
  const goInvite = async (e: Event) => {
    e.preventDefault();
    setResult(await signInInvite(invite));
  };

  return (
    <div class="login">
      <div class="login-left">
        <div class="login-top">
          <WordMark />
          <LanguagePicker compact />
        </div>
        <div class="login-form">
          <h1>{t('Вход в trelk')}</h1>
          <div class="providers">
            {PROVIDERS.map((p) => {
              const off = available !== null && available[p.key] === false;
              return (
                <button
                  type="button"
                  key={p.key}
                  data-provider={p.key}
                  class={`provider-btn${off ? ' off' : ''}`}
                  disabled={signing || off}
                  onClick={() => void go(p.key)}
                >
                  <ProviderIcon provider={p.key} size={22} />
                  <span>{t('Войти через {0}', [t(p.title)])}</span>
                  {off && <span class="soon">{t('скоро')}</span>}
                  {busy[`auth_${p.key}`] && <Spinner />}
                </button>
              );
            })}
          </div>
          {signing && <p class="hint">{t('Завершите вход в открывшемся браузере')}</p>}
          {result?.error && <p class="form-error" role="alert">{result.error}</p>}

          {!inviteOpen ? (
            <button type="button" class="text-link" onClick={() => setInviteOpen(true)}>
              {t('Есть код приглашения?')}
            </button>
          ) : (
            <form class="invite" onSubmit={goInvite}>
              <label>
                <span class="field-label">{t('Код приглашения')}</span>
                <input value={invite} placeholder="tk-…" onInput={(e) => setInvite((e.currentTarget as HTMLInputElement).value)} />
              </label>
              <Button variant="primary" type="submit" disabled={signing || invite.trim().length < 8}>
                {t('Войти')}
              </Button>
              {result?.fields?.code && <p class="form-error">{result.fields.code}</p>}
            </form>
          )}

          <div class="own-only" style={{ textAlign: 'center' }}>
            <button type="button" class="text-link own-only-link" data-own-only disabled={signing} onClick={() => void enterOwnOnly()}>
              {t('Только свои узлы')}
            </button>
            <p class="hint">{t('Без аккаунта: ускорение идёт только через ваши узлы')}</p>
          </div>
        </div>
        <p class="login-foot">
          {t('Мы не видим ваш пароль: вход проходит на странице сервиса в браузере. Продолжая, вы принимаете')}{' '}
          <a href={TERMS_URL} onClick={(e) => (e.preventDefault(), shell.openUrl(TERMS_URL).catch(() => {}))}>
            {t('условия')}
          </a>{' '}
          {t('и')}{' '}
          <a href={PRIVACY_URL} onClick={(e) => (e.preventDefault(), shell.openUrl(PRIVACY_URL).catch(() => {}))}>
            {t('политику конфиденциальности')}
          </a>
        </p>
      </div>
      <div class="login-right">
        <div class="route-art" aria-hidden="true">
          <svg viewBox="0 0 400 240">
            <defs>
              <linearGradient id="lg" x1="0" x2="1">
                <stop offset="0" stop-color="#4ade80" stop-opacity="0.15" />
                <stop offset="1" stop-color="#4ade80" />
              </linearGradient>
            </defs>
            <path d="M30 190 C 120 190, 140 60, 230 80 S 330 40, 370 40" fill="none" stroke="#2a2a2a" stroke-width="2" stroke-dasharray="4 6" />
            <path d="M30 190 C 110 170, 170 120, 230 110 S 330 60, 370 40" fill="none" stroke="url(#lg)" stroke-width="3" />
            <circle cx="30" cy="190" r="6" fill="#f5f5f5" />
            <circle cx="230" cy="110" r="7" fill="#0a0a0a" stroke="#4ade80" stroke-width="2.5" />
            <circle cx="370" cy="40" r="8" fill="#4ade80" />
          </svg>
        </div>
        <div class="login-pitch">
          <div class="pitch-big">{t('Короткий путь')}</div>
          <div class="pitch-mid">{t('до игрового сервера')}</div>
          <p>{t('Игровой трафик идёт через наши узлы в Европе. Остальной интернет — как обычно.')}</p>
        </div>
      </div>
    </div>
  );
}
