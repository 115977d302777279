import type { SessionRecord } from '../store/types';

const DAY_MS = 86_400_000;

export interface HistorySummary {
  count: number;
  totalMs: number;
  avgBoost: number | null;
  avgDirect: number | null;
  spikes: number;
}

/** Runs that ended within the last `days` days. */
export function inPeriod(runs: readonly SessionRecord[], days: number, now: number): SessionRecord[] {
  return runs.filter((r) => r.endedAt > now - days * DAY_MS && r.endedAt <= now);
}

/** Means weighted by each run's length in ms (at least 1), so a long match counts more than a short one. */
export function summarizeRuns(runs: readonly SessionRecord[]): HistorySummary {
  let w = 0;
  let boost = 0;
  let direct = 0;
  let totalMs = 0;
  let spikes = 0;
  for (const r of runs) {
    const len = Math.max(0, r.endedAt - r.startedAt);
    const weight = Math.max(1, len);
    totalMs += len;
    w += weight;
    boost += r.avgBoost * weight;
    direct += r.avgDirect * weight;
    spikes += r.spikesAvoided;
  }
  return {
    count: runs.length,
    totalMs,
    avgBoost: w ? Math.round(boost / w) : null,
    avgDirect: w ? Math.round(direct / w) : null,
    spikes,
  };
}

export interface DayBar {
  /** Local midnight that starts the day. */
  day: number;
  boost: number | null;
  direct: number | null;
}

/** The last 7 calendar days (local midnight to midnight), runs placed by their start. */
export function lastSevenDays(runs: readonly SessionRecord[], now: number): DayBar[] {
  const today = new Date(now);
  today.setHours(0, 0, 0, 0);
  const out: DayBar[] = [];
  for (let i = 6; i >= 0; i--) {
    const start = new Date(today);
    start.setDate(today.getDate() - i);
    const end = new Date(start);
    end.setDate(start.getDate() + 1);
    const day = runs.filter((r) => r.startedAt >= start.getTime() && r.startedAt < end.getTime());
    const s = summarizeRuns(day);
    out.push({ day: start.getTime(), boost: s.avgBoost, direct: s.avgDirect });
  }
  return out;
}
