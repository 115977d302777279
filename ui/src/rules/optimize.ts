import type { NetProc, ProcEntry, ResourceReport, WifiInfo } from '../native/types';

/** A text to translate with its parameters; the screens call `t` on it. */
export interface Msg {
  s: string;
  p?: (string | number)[];
  /** Shown before the translated text, such as a number before its unit. */
  pre?: string;
}

export const HEAVY_DOWN_KBPS = 5000;
export const HEAVY_UP_KBPS = 1500;
export const NET_HOT_KBPS = 10_000;
export const SHARE_SCALE_MIN_KBPS = 50_000;

/** A network program that spoils the ping: fast enough and not paused. */
export function isHeavyNet(p: NetProc): boolean {
  return !p.paused && (p.downKbps >= HEAVY_DOWN_KBPS || p.upKbps >= HEAVY_UP_KBPS);
}

const rate = (p: NetProc) => p.downKbps + p.upKbps;

/**
 * The heavy programs that can be paused, highest combined rate first. Locked
 * rows are refused by the native side, so they are neither offered nor counted.
 */
export function netHogs(procs: readonly NetProc[]): NetProc[] {
  return procs.filter((p) => isHeavyNet(p) && !p.locked).sort((a, b) => rate(b) - rate(a));
}

export function netTotalKbps(procs: readonly NetProc[]): number {
  return procs.reduce((s, p) => (p.paused ? s : s + rate(p)), 0);
}

export function shareScaleKbps(totalKbps: number): number {
  return Math.max(totalKbps, SHARE_SCALE_MIN_KBPS);
}

export type ResTab = 'net' | 'cpu' | 'mem' | 'disk';
export type GroupTab = Exclude<ResTab, 'net'>;

const LIST_MIN: Record<GroupTab, number> = { cpu: 0.2, mem: 100, disk: 50 };
const HEAVY_MIN: Record<GroupTab, number> = { cpu: 20, mem: 1500, disk: 20_000 };
export const LIST_MAX = 8;

export function groupValue(tab: GroupTab, g: ProcEntry): number {
  return tab === 'cpu' ? g.cpu : tab === 'mem' ? g.memMb : g.diskKBps;
}

export function isHeavyGroup(tab: GroupTab, g: ProcEntry): boolean {
  return !g.paused && groupValue(tab, g) >= HEAVY_MIN[tab];
}

/** The groups a tab lists: above its floor or paused, largest first, at most 8. */
export function listedGroups(tab: GroupTab, groups: readonly ProcEntry[]): ProcEntry[] {
  return groups
    .filter((g) => g.paused || groupValue(tab, g) > LIST_MIN[tab])
    .sort((a, b) => groupValue(tab, b) - groupValue(tab, a))
    .slice(0, LIST_MAX);
}

/** Heavy groups of a tab that a pause can reach. */
export function groupHogs(tab: GroupTab, groups: readonly ProcEntry[]): ProcEntry[] {
  return listedGroups(tab, groups).filter((g) => isHeavyGroup(tab, g) && !g.locked);
}

export function stripHot(tab: ResTab, r: ResourceReport | null, netKbps = 0): boolean {
  if (tab === 'net') return netKbps >= NET_HOT_KBPS;
  if (!r) return false;
  if (tab === 'cpu') return r.cpu >= 80;
  if (tab === 'mem') return r.memTotalMb > 0 && r.memUsedMb >= 0.85 * r.memTotalMb;
  return r.diskKBps >= 100_000;
}

/** Share of the disk strip's bar, in percent. */
export function diskBarPct(kbps: number): number {
  return Math.min(100, kbps / 2000);
}

export const CATEGORY_LABELS: Readonly<Record<string, string>> = {
  torrent: 'торрент',
  launcher: 'лаунчер',
  stream: 'стрим',
  update: 'обновления',
  cloud: 'облако',
  browser: 'браузер',
  other: 'программа',
};

/** A row's display name and description, from "name — description". */
export function splitTitle(title: string, kind: string): { name: string; desc: string } {
  const at = title.indexOf(' — ');
  if (at < 0) return { name: title, desc: CATEGORY_LABELS[kind] ?? CATEGORY_LABELS.other };
  return { name: title.slice(0, at), desc: title.slice(at + 3) };
}

/** Two letters or digits of a display name for the row's badge. */
export function badge(name: string): string {
  return [...name].filter((c) => /[\p{L}\p{N}]/u.test(c)).slice(0, 2).join('');
}

export function wifiBars(signal: number): number {
  return Math.min(4, Math.max(1, Math.ceil(signal / 25)));
}

/** The parts after "Сигнал {0}%", as far as they are known. */
export function wifiDetails(w: WifiInfo): Msg[] {
  const parts: Msg[] = [{ s: 'Сигнал {0}%', p: [w.signal] }];
  if (w.band === '2.4') parts.push({ s: '2,4 ГГц' });
  else if (w.band) parts.push({ s: '{0} ГГц', p: [w.band] });
  if (w.channel != null) parts.push({ s: 'канал {0}', p: [w.channel] });
  if (w.rateMbps != null) parts.push({ s: 'Мбит/с', pre: `${w.rateMbps} ` });
  return parts;
}

export function wifiAdvice(w: WifiInfo): Msg[] {
  const out: Msg[] = [];
  if (w.signal < 50) out.push({ s: 'Слабый сигнал: подойдите ближе к роутеру или уберите преграды' });
  if (w.band === '2.4') {
    out.push(
      w.has5g
        ? { s: 'Роутер умеет 5 ГГц — подключитесь к ней: меньше помех и задержек' }
        : { s: '2,4 ГГц — самый шумный диапазон. Если роутер умеет 5 ГГц, включите её' },
    );
  }
  if (w.neighbors != null && w.neighbors >= 4 && w.bestChannel != null && w.bestChannel !== w.channel) {
    out.push({ s: 'На вашем канале {0} соседних сетей. Поставьте в настройках роутера канал {1}', p: [w.neighbors, w.bestChannel] });
  }
  if (out.length === 0) out.push({ s: 'С Wi-Fi всё хорошо' });
  return out;
}

/**
 * Keeps the previous object for every row that did not change, so keyed,
 * memoised rows redraw only when their own values moved.
 */
export function reuseRows<T extends object>(prev: readonly T[], next: readonly T[], key: (r: T) => string | number): T[] {
  const old = new Map(prev.map((r) => [key(r), r]));
  let same = prev.length === next.length;
  const out = next.map((r, i) => {
    const o = old.get(key(r));
    const kept = o && shallowEqual(o, r) ? o : r;
    if (kept !== prev[i]) same = false;
    return kept;
  });
  return same ? (prev as T[]) : out;
}

export function shallowEqual(a: object, b: object): boolean {
  const ka = Object.keys(a);
  if (ka.length !== Object.keys(b).length) return false;
  for (const k of ka) {
    const x = (a as Record<string, unknown>)[k];
    const y = (b as Record<string, unknown>)[k];
    if (x === y) continue;
    if (Array.isArray(x) && Array.isArray(y) && x.length === y.length && x.every((v, i) => v === y[i])) continue;
    return false;
  }
  return true;
}
