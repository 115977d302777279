import { app } from './state';

function set(key: string, on: boolean): void {
  const next = { ...app.busy.value };
  if (on) next[key] = true;
  else delete next[key];
  app.busy.value = next;
}

/** Marks `key` busy for as long as `work` runs, whatever its outcome. */
export async function withBusy<T>(key: string, work: () => Promise<T>): Promise<T> {
  set(key, true);
  try {
    return await work();
  } finally {
    set(key, false);
  }
}

export function isBusy(key: string): boolean {
  return app.busy.value[key] === true;
}
