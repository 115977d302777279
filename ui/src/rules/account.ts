/** Nickname and room-code rules, checked before anything is sent. */

const NICK_CHARS = /^[A-Za-z0-9_]+$/;

/** The first rule a nickname breaks, as the text to show, or null when it is fine. */
export function nicknameError(raw: string): string | null {
  const nick = raw.trim();
  const length = [...nick].length;
  if (length === 0) return 'Придумайте никнейм';
  if (length < 3) return 'Минимум 3 символа';
  if (length > 16) return 'Максимум 16 символов';
  if (!NICK_CHARS.test(nick)) return 'Только латиница, цифры и _';
  return null;
}

/** Room codes leave out I, O, 0 and 1, which read alike. */
export const ROOM_ALPHABET = 'ABCDEFGHJKLMNPQRSTUVWXYZ23456789';
export const ROOM_CODE_LENGTH = 6;
export const ROOM_MAX = 8;

/** Upper-cased with everything but Latin letters and digits dropped. */
export function normalizeRoomCode(raw: string): string {
  return raw.toUpperCase().replace(/[^A-Z0-9]/g, '');
}

export function isRoomCode(code: string): boolean {
  return code.length === ROOM_CODE_LENGTH && [...code].every((c) => ROOM_ALPHABET.includes(c));
}

export function drawRoomCode(random: () => number = Math.random): string {
  let code = '';
  for (let i = 0; i < ROOM_CODE_LENGTH; i++) code += ROOM_ALPHABET[Math.floor(random() * ROOM_ALPHABET.length) % ROOM_ALPHABET.length];
  return code;
}
