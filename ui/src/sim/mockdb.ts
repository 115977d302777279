import { KEYS, randomHex, readJson, writeJson } from '../store/storage';
import type { User } from '../store/types';

interface Db {
  users: Record<string, User>;
  /** provider + ":" + display name → user id */
  identities: Record<string, string>;
  sessions: Record<string, string>;
  codes: Record<string, string>;
  providers: Record<string, boolean>;
}

/** One demo identity per sign-in provider. */
export const DEMO_IDENTITIES: Readonly<Record<string, { displayName: string; nickname: string }>> = {
  yandex: { displayName: 'alexey.petrov', nickname: 'Alexey' },
  discord: { displayName: 'nightowl#2048', nickname: 'nightowl' },
  google: { displayName: 'player.one@gmail.com', nickname: 'player_one' },
  steam: { displayName: 'FragMaster', nickname: 'FragMaster' },
};

const NICK = /^[A-Za-z0-9_]{3,16}$/;

export class HttpError {
  constructor(
    readonly status: number,
    readonly error: string,
    readonly message = '',
  ) {}
  /** The same text the native client produces for a failed request. */
  text(): string {
    return JSON.stringify({ error: this.error, message: this.message, status: this.status });
  }
}

function empty(): Db {
  return { users: {}, identities: {}, sessions: {}, codes: {}, providers: { yandex: true, discord: true, google: true, steam: true } };
}

function load(): Db {
  const db = readJson<Partial<Db>>(KEYS.mockdb);
  const base = empty();
  if (!db || typeof db !== 'object') return base;
  return {
    users: db.users ?? base.users,
    identities: db.identities ?? base.identities,
    sessions: db.sessions ?? base.sessions,
    codes: db.codes ?? base.codes,
    providers: { ...base.providers, ...(db.providers ?? {}) },
  };
}

function save(db: Db): void {
  writeJson(KEYS.mockdb, db);
}

/** A simulated cloud account server kept in local storage ("tk.mockdb"). */
export const mockdb = {
  issueCode(provider: string): string {
    const db = load();
    const code = `sim_${provider}_${randomHex(12)}`;
    db.codes[code] = provider;
    save(db);
    return code;
  },

  setProviderAvailable(provider: string, on: boolean): void {
    const db = load();
    db.providers[provider] = on;
    save(db);
  },

  providers(): Record<string, boolean> {
    return load().providers;
  },

  handle(method: string, path: string, token: string | null, body: unknown): unknown {
    const db = load();
    const b = (body ?? {}) as Record<string, unknown>;
    const me = (): User => {
      const id = token ? db.sessions[token] : undefined;
      const user = id ? db.users[id] : undefined;
      if (!user) throw new HttpError(401, 'unauthorized');
      return user;
    };
    const signInAs = (key: string, displayName: string, nickname: string) => {
      let id = db.identities[`${key}:${displayName}`];
      const isNew = !id;
      if (!id) {
        id = `u_${randomHex(16)}`;
        let nick = nickname;
        while (Object.values(db.users).some((u) => u.nickname.toLowerCase() === nick.toLowerCase())) nick = `${nickname}_${randomHex(2)}`;
        db.users[id] = { id, nickname: nick, createdAt: Date.now(), accounts: [{ provider: key, displayName, linkedAt: Date.now() }] };
        db.identities[`${key}:${displayName}`] = id;
      }
      const tok = `tks_${randomHex(32)}`;
      db.sessions[tok] = id;
      save(db);
      return { token: tok, user: db.users[id], isNew };
    };

    const route = `${method} ${path}`;
    switch (route) {
      case 'GET /v1/health':
        return { ok: true };
      case 'GET /v1/auth/providers':
        return db.providers;
      case 'POST /v1/auth/exchange': {
        const provider = typeof b.code === 'string' ? db.codes[b.code] : undefined;
        if (!provider) throw new HttpError(403, 'auth_failed');
        delete db.codes[b.code as string];
        const who = DEMO_IDENTITIES[provider];
        return signInAs(provider, who.displayName, who.nickname);
      }
      case 'POST /v1/auth/invite': {
        const code = typeof b.code === 'string' ? b.code.trim() : '';
        if (!/^tk-[A-Za-z0-9-]{5,}$/.test(code)) throw new HttpError(403, 'auth_failed');
        return signInAs('invite', code, 'guest');
      }
      case 'GET /v1/me':
        return me();
      case 'POST /v1/me': {
        const user = me();
        const nick = typeof b.nickname === 'string' ? b.nickname.trim() : '';
        if (!NICK.test(nick)) throw new HttpError(400, 'invalid_nickname');
        if (Object.values(db.users).some((u) => u.id !== user.id && u.nickname.toLowerCase() === nick.toLowerCase())) {
          throw new HttpError(409, 'nickname_taken');
        }
        user.nickname = nick;
        save(db);
        return user;
      }
      case 'POST /v1/logout':
        if (token) delete db.sessions[token];
        save(db);
        return { ok: true };
      case 'GET /v1/nodes':
        me();
        return { nodes: [{ id: 'fra-1', token: `nt_${randomHex(20)}` }] };
      default:
        if (path.startsWith('/v1/me/link') || path.startsWith('/v1/me/unlink')) throw new HttpError(501, 'not_available');
        throw new HttpError(404, 'not_found');
    }
  },
};
