import type { RouteStats } from '../store/types';

const round1 = (v: number) => Math.round(v * 10) / 10;

/** Summarises one route's samples; a missing sample is a lost one. */
export function summarize(nodeId: string, samples: readonly (number | null)[]): RouteStats {
  const answered = samples.filter((v): v is number => typeof v === 'number');
  if (samples.length === 0) return { nodeId, avg: null, jitter: 0, loss: 1 };
  const avg = answered.length ? round1(answered.reduce((a, b) => a + b, 0) / answered.length) : null;
  let jitter = 0;
  if (answered.length >= 2) {
    let sum = 0;
    for (let i = 1; i < answered.length; i++) sum += Math.abs(answered[i] - answered[i - 1]);
    jitter = round1(sum / (answered.length - 1));
  }
  return { nodeId, avg, jitter, loss: (samples.length - answered.length) / samples.length };
}

const present = (v: number | null | undefined): v is number => typeof v === 'number' && Number.isFinite(v);

/** Mean of the last n values ignoring missing ones, rounded; null when none. */
export function meanLast(values: readonly (number | null)[], n = 20): number | null {
  const xs = values.slice(-n).filter(present);
  return xs.length ? Math.round(xs.reduce((a, b) => a + b, 0) / xs.length) : null;
}

/** Mean absolute difference of consecutive present values among the last 20, one decimal. */
export function jitterLast(values: readonly (number | null)[], n = 20): number | null {
  const xs = values.slice(-n).filter(present);
  if (xs.length < 2) return null;
  let sum = 0;
  for (let i = 1; i < xs.length; i++) sum += Math.abs(xs[i] - xs[i - 1]);
  return round1(sum / (xs.length - 1));
}

/** Share of missing values in percent, one decimal; null with nothing counted. */
export function lossPercent(values: readonly (number | null)[]): number | null {
  if (values.length === 0) return null;
  return round1((values.filter((v) => !present(v)).length / values.length) * 100);
}

/** The latest present value. */
export function latest(values: readonly (number | null)[]): number | null {
  for (let i = values.length - 1; i >= 0; i--) if (present(values[i])) return values[i];
  return null;
}
