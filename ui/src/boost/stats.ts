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
