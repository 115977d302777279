import { providerByKey } from '../catalog/providers';
import { t } from '../i18n';
import { apiCall, failure, type ActionResult } from '../native/commands';
import { nicknameError } from '../rules/account';
import { withBusy } from './busy';
import { notify } from './notify';
import { app } from './state';
import type { User } from './types';

const isUser = (u: unknown): u is User => !!u && typeof u === 'object' && typeof (u as User).id === 'string' && Array.isArray((u as User).accounts);

/** Checks the nickname here first, then asks the server, which has the last word. */
export async function updateNickname(raw: string): Promise<ActionResult> {
  const local = nicknameError(raw);
  if (local) return { ok: false, fields: { nickname: t(local) } };
  return withBusy('nickname', async () => {
    try {
      const user = await apiCall<User>('POST', '/v1/me', app.token.value, { nickname: raw.trim() });
      if (isUser(user)) app.user.value = user;
      return { ok: true };
    } catch (e) {
      return failure(e);
    }
  });
}

async function providerCall(path: string, provider: string): Promise<ActionResult> {
  return withBusy(`link_${provider}`, async () => {
    try {
      const user = await apiCall<unknown>('POST', path, app.token.value, { provider });
      if (isUser(user)) app.user.value = user;
      return { ok: true };
    } catch (e) {
      return failure(e);
    }
  });
}

export async function linkProvider(provider: string): Promise<ActionResult> {
  const r = await providerCall('/v1/me/link', provider);
  if (r.ok) notify('success', t('Аккаунт привязан'), t('Теперь можно входить через {0}', [t(providerByKey(provider)?.title ?? provider)]), false);
  return r;
}

export function unlinkProvider(provider: string): Promise<ActionResult> {
  return providerCall('/v1/me/unlink', provider);
}
