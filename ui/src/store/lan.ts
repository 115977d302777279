import { t } from '../i18n';
import type { ActionResult } from '../native/commands';
import { drawRoomCode, isRoomCode, normalizeRoomCode } from '../rules/account';
import { withBusy } from './busy';
import { notify } from './notify';
import { app } from './state';
import type { LanMember, LanRoom } from './types';

/**
 * The friends room is a local demonstration: nothing leaves the machine. A
 * demo friend joins a room we created, a demo host owns a room we joined.
 */
export const ROOM_OPEN_MS = 400;
export const FRIEND_JOINS_MS = 4000;

let epoch = 0;
const timers = new Set<ReturnType<typeof setTimeout>>();

function later(ms: number, fn: () => void): void {
  const h = setTimeout(() => {
    timers.delete(h);
    fn();
  }, ms);
  timers.add(h);
}

const wait = (ms: number) => new Promise<void>((ok) => later(ms, ok));

function you(virtualIp: string, host: boolean): LanMember {
  return { id: 'you', nickname: app.user.value?.nickname ?? '', virtualIp, ping: null, host, you: true };
}

/** Shows the room and announces everyone other than us who was not in its previous update. */
function setRoom(next: LanRoom | null): void {
  const prev = app.lan.value;
  app.lan.value = next;
  if (!next) return;
  const known = new Set(prev && prev.code === next.code ? prev.members.map((m) => m.id) : []);
  for (const m of next.members) {
    if (!m.you && !known.has(m.id)) notify('info', t('Друг в комнате'), t('{0} подключился · {1}', [m.nickname, m.virtualIp]), false);
  }
}

export function lanLeave(): void {
  epoch++;
  for (const h of timers) clearTimeout(h);
  timers.clear();
  app.lan.value = null;
}

export function lanCreate(): Promise<ActionResult> {
  return withBusy('lan', async () => {
    lanLeave();
    const mine = epoch;
    await wait(ROOM_OPEN_MS);
    if (mine !== epoch) return { ok: false };
    const code = drawRoomCode();
    setRoom({ code, members: [you('10.77.0.1', true)] });
    later(FRIEND_JOINS_MS, () => {
      const room = app.lan.value;
      if (mine !== epoch || room?.code !== code) return;
      setRoom({ code, members: [...room.members, { id: 'friend_demo', nickname: 'friend_demo', virtualIp: '10.77.0.2', ping: 24, host: false, you: false }] });
    });
    return { ok: true };
  });
}

export async function lanJoin(raw: string): Promise<ActionResult> {
  const code = normalizeRoomCode(raw);
  if (!isRoomCode(code)) return { ok: false, fields: { code: t('Код — 6 букв и цифр') } };
  return withBusy('lan', async () => {
    try {
      lanLeave();
      const mine = epoch;
      await wait(ROOM_OPEN_MS);
      if (mine !== epoch) return { ok: false };
      setRoom({
        code,
        members: [{ id: 'host_demo', nickname: 'host_demo', virtualIp: '10.77.0.1', ping: 31, host: true, you: false }, you('10.77.0.3', false)],
      });
      return { ok: true };
    } catch {
      return { ok: false, error: t('Не удалось войти') };
    }
  });
}
