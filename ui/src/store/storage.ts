export const KEYS = {
  session: 'tk.session',
  profile: (userId: string) => `tk.profile.${userId}`,
  gameModeSnapshot: 'tk.gamemode.snapshot',
  nicSnapshot: 'tk.nic.snapshot',
  gpuAssigned: 'tk.gpu.assigned',
  lang: 'tk.lang',
  mockdb: 'tk.mockdb',
} as const;

function store(): Storage | null {
  try {
    return globalThis.localStorage ?? null;
  } catch {
    return null;
  }
}

/** A stored JSON value; a missing or unparsable one reads as absent. */
export function readJson<T>(key: string): T | null {
  const raw = store()?.getItem(key);
  if (raw == null) return null;
  try {
    return JSON.parse(raw) as T;
  } catch {
    return null;
  }
}

export function writeJson(key: string, value: unknown): void {
  try {
    store()?.setItem(key, JSON.stringify(value));
  } catch {
    // Storage full or blocked: the app keeps working from memory.
  }
}

export function readText(key: string): string | null {
  try {
    return store()?.getItem(key) ?? null;
  } catch {
    return null;
  }
}

export function writeText(key: string, value: string): void {
  try {
    store()?.setItem(key, value);
  } catch {
    /* see writeJson */
  }
}

export function remove(key: string): void {
  try {
    store()?.removeItem(key);
  } catch {
    /* see writeJson */
  }
}

export function randomHex(n: number): string {
  const bytes = new Uint8Array(Math.ceil(n / 2));
  crypto.getRandomValues(bytes);
  return Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('').slice(0, n);
}
