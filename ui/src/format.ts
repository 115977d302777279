import { locale, t } from './i18n';

const DASH = '—';
const nf = new Map<string, Intl.NumberFormat>();

function numberFormat(loc: string, min: number, max: number): Intl.NumberFormat {
  const key = `${loc}|${min}|${max}`;
  let f = nf.get(key);
  if (!f) {
    f = new Intl.NumberFormat(loc, { minimumFractionDigits: min, maximumFractionDigits: max });
    nf.set(key, f);
  }
  return f;
}

function present(v: number | null | undefined): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** A number in the interface locale with at most one decimal; "—" for none. */
export function fmtNum(v: number | null | undefined, loc = locale()): string {
  return present(v) ? numberFormat(loc, 0, 1).format(v) : DASH;
}

/** Day and long month name: "5 марта", "5 March". */
export function fmtDate(ms: number, loc = locale()): string {
  return new Intl.DateTimeFormat(loc, { day: 'numeric', month: 'long' }).format(ms);
}

/** Day, short month and hour:minute, for history rows. */
export function fmtDateTime(ms: number, loc = locale()): string {
  return new Intl.DateTimeFormat(loc, { day: 'numeric', month: 'short', hour: '2-digit', minute: '2-digit' }).format(ms);
}

export function fmtTime(ms: number, loc = locale()): string {
  return new Intl.DateTimeFormat(loc, { hour: '2-digit', minute: '2-digit' }).format(ms);
}

export function fmtTimeSec(ms: number, loc = locale()): string {
  return new Intl.DateTimeFormat(loc, { hour: '2-digit', minute: '2-digit', second: '2-digit' }).format(ms);
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** "{0} с" under a minute, "{0} мин" under an hour, else "{0} ч {1} мин". */
export function fmtDuration(ms: number): string {
  const totalSec = Math.max(0, Math.floor(ms / 1000));
  if (totalSec < 60) return t('{0} с', [totalSec]);
  const totalMin = Math.floor(totalSec / 60);
  if (totalMin < 60) return t('{0} мин', [totalMin]);
  return t('{0} ч {1} мин', [Math.floor(totalMin / 60), pad2(totalMin % 60)]);
}

/** A running clock: h:mm:ss, or mm:ss under an hour. */
export function fmtClock(ms: number): string {
  const s = Math.max(0, Math.floor(ms / 1000));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = s % 60;
  return h > 0 ? `${h}:${pad2(m)}:${pad2(sec)}` : `${pad2(m)}:${pad2(sec)}`;
}

/** kbit/s shown as Mbit/s with exactly one decimal. */
export function fmtRate(kbps: number, loc = locale()): string {
  return numberFormat(loc, 1, 1).format(kbps / 1000);
}

/** Memory: gigabytes from 1024 MB up, else megabytes. */
export function fmtMem(mb: number, loc = locale()): string {
  return mb >= 1024 ? `${fmtNum(mb / 1024, loc)} ${t('ГБ')}` : `${fmtNum(Math.round(mb), loc)} ${t('МБ')}`;
}
