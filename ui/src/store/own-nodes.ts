import { catalogueNodes } from '../boost/config';
import type { RelayNode } from '../catalog/nodes';
import { msg, t } from '../i18n';
import { call, CommandError, type ActionResult } from '../native/commands';
import { notify } from './notify';
import { app } from './state';
import { defaultSettings } from './types';

/** The user of a session without a cloud account: own relays only. */
export const OWN_ONLY_USER_ID = 'own-only';
export const OWN_ONLY_NICKNAME = msg('Свои узлы');

const isObj = (v: unknown): v is Record<string, unknown> => typeof v === 'object' && v !== null && !Array.isArray(v);
const str = (v: unknown): v is string => typeof v === 'string' && v.length > 0;

/**
 * The catalogue entry of an own relay, from the record `node_add_own` answers (or
 * one kept in the profile). The native side has checked the code; this only
 * refuses what is not such a record.
 */
export function ownNodeFrom(rec: unknown): RelayNode | null {
  if (!isObj(rec) || !str(rec.id) || !rec.id.startsWith('own-') || !str(rec.name) || !str(rec.agent) || !str(rec.endpoint) || !str(rec.publicKey)) {
    return null;
  }
  return {
    id: rec.id,
    code: rec.name,
    city: rec.name,
    country: '',
    endpoint: rec.endpoint,
    publicKey: rec.publicKey,
    subnet: null,
    agent: rec.agent,
    load: 0,
    online: true,
    own: true,
  };
}

/** Own relays as the profile keeps them: only well-formed entries, each ID once. */
export function parseOwnNodes(raw: unknown): RelayNode[] {
  if (!Array.isArray(raw)) return [];
  const out: RelayNode[] = [];
  for (const r of raw) {
    const n = ownNodeFrom(isObj(r) ? { ...r, name: r.name ?? r.code } : r);
    if (n && !out.some((x) => x.id === n.id)) out.push(n);
  }
  return out;
}

/** The profile's form of an own relay (what `parseOwnNodes` reads back). */
export function storedOwnNode(n: RelayNode): Record<string, string> {
  return { id: n.id, name: n.code, agent: n.agent ?? '', endpoint: n.endpoint, publicKey: n.publicKey ?? '' };
}

/** The service's nodes (none without an account), then the player's own. */
export function nodeList(own: readonly RelayNode[], ownOnly: boolean): RelayNode[] {
  return [...(ownOnly ? [] : catalogueNodes()), ...own];
}

export function ownNodes(): RelayNode[] {
  return app.nodes.value.filter((n) => n.own);
}

/**
 * "Добавить свой узел": the native side reads the code, keeps its token and pin,
 * and answers the record; the node joins the catalogue and the profile.
 */
export async function addOwnNode(code: string, save: () => void): Promise<ActionResult> {
  const trimmed = code.trim();
  if (!trimmed) return { ok: false, fields: { code: t('Вставьте код узла') } };
  try {
    const node = ownNodeFrom(await call<unknown>('node_add_own', { code: trimmed }));
    if (!node) return { ok: false, fields: { code: t('Код узла повреждён') } };
    app.nodes.value = [...app.nodes.value.filter((n) => n.id !== node.id), node];
    save();
    notify('success', t('Узел добавлен'), t('Узел «{0}» теперь в списке', [node.code]), false);
    return { ok: true };
  } catch (e) {
    return { ok: false, fields: { code: e instanceof CommandError ? e.message : t('Не удалось добавить узел') } };
  }
}

export async function removeOwnNode(id: string, save: () => void): Promise<void> {
  // The node leaves the list even when the native side no longer knew it.
  await call('node_remove_own', { nodeId: id }).catch(() => null);
  app.nodes.value = app.nodes.value.filter((n) => n.id !== id);
  if (app.settings.value.preferredNode === id) {
    app.settings.value = { ...app.settings.value, preferredNode: app.nodes.value[0]?.id ?? defaultSettings().preferredNode };
  }
  save();
}
