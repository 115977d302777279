/**
 * The verdict of a boosted run: did the node beat the direct route, by how much,
 * and how sure can we be? Each tick pings the direct route and the node in the
 * same second, so every tick with both answers is a paired sample of the gain
 * (direct − node). Neighbouring pings are correlated (a busy minute is busy for
 * both), so the 95 % interval is computed over batch means: the pairs are cut
 * into 10-second blocks by time, each block's mean gain is one observation, and
 * the interval is the mean of the blocks ± t(0.975, blocks − 1) × their standard
 * error. Blocks are far less correlated than single pings, so the interval does
 * not pretend to a precision the samples do not have.
 */

import { signal } from '@preact/signals';
import { msg } from '../i18n';

export type VerdictKind = 'helped' | 'same' | 'direct';

/** One tick: both pings in ms, or null when that one did not answer; `node` is null when no node ping was tried. */
export interface PairedTick {
  t: number;
  direct: number | null;
  node: number | null;
  nodeTried: boolean;
}

export interface Verdict {
  kind: VerdictKind;
  /** Mean gain in ms (direct − node, positive when the node was faster), one decimal. */
  gain: number;
  low: number;
  high: number;
  pairs: number;
  blocks: number;
  /** Share of ticks whose ping did not answer, 0..1, per path. */
  lossDirect: number;
  lossNode: number;
}

export const BLOCK_MS = 10_000;
/** A block with fewer pairs says little on its own and is left out. */
export const MIN_PAIRS_PER_BLOCK = 3;
/** Fewer blocks (half a minute of pairs) give no verdict at all. */
export const MIN_BLOCKS = 3;

// Two-sided 95 % quantiles of Student's t for 1..30 degrees of freedom.
const T975 = [
  12.706, 4.303, 3.182, 2.776, 2.571, 2.447, 2.365, 2.306, 2.262, 2.228, 2.201, 2.179, 2.16, 2.145, 2.131, 2.12,
  2.11, 2.101, 2.093, 2.086, 2.08, 2.074, 2.069, 2.064, 2.06, 2.056, 2.052, 2.048, 2.045, 2.042,
];
function t975(df: number): number {
  if (df <= T975.length) return T975[df - 1];
  // Beyond 30 the normal quantile with the first correction term is within 0.1 %.
  return 1.96 + 2.4 / df;
}

const round1 = (v: number) => Math.round(v * 10) / 10;

/** The verdict of a run's ticks; null with too few pairs (or an old run without them). */
export function verdictOf(ticks: readonly PairedTick[]): Verdict | null {
  if (ticks.length === 0) return null;
  const start = ticks[0].t;
  const blocks = new Map<number, number[]>();
  let pairs = 0;
  for (const k of ticks) {
    if (k.direct === null || k.node === null) continue;
    const b = Math.floor((k.t - start) / BLOCK_MS);
    if (!blocks.has(b)) blocks.set(b, []);
    blocks.get(b)!.push(k.direct - k.node);
    pairs++;
  }
  const means = [...blocks.values()]
    .filter((g) => g.length >= MIN_PAIRS_PER_BLOCK)
    .map((g) => g.reduce((a, b) => a + b, 0) / g.length);
  if (means.length < MIN_BLOCKS) return null;
  const n = means.length;
  const mean = means.reduce((a, b) => a + b, 0) / n;
  const variance = means.reduce((a, m) => a + (m - mean) ** 2, 0) / (n - 1);
  const half = t975(n - 1) * Math.sqrt(variance / n);
  const low = mean - half;
  const high = mean + half;
  const tried = ticks.filter((k) => k.nodeTried);
  return {
    kind: low > 0 ? 'helped' : high < 0 ? 'direct' : 'same',
    gain: round1(mean),
    low: round1(low),
    high: round1(high),
    pairs,
    blocks: n,
    lossDirect: ticks.filter((k) => k.direct === null).length / ticks.length,
    lossNode: tried.length ? tried.filter((k) => k.node === null).length / tried.length : 0,
  };
}

/** The player's words for a verdict (Russian source, translated by t()). */
export const VERDICT_TEXT: Record<VerdictKind, string> = {
  helped: msg('Помогло'),
  same: msg('Без разницы'),
  direct: msg('Напрямую было быстрее'),
};

/** A verdict as the overlay shows it for a few seconds after Stop. */
export interface VerdictFlash {
  kind: VerdictKind;
  gain: number;
}

export const VERDICT_FLASH_MS = 6000;

/** The verdict of the run just stopped, while the overlay still shows it; else null. */
export const shownVerdict = signal<VerdictFlash | null>(null);

/** Whether a stored record's verdict can be shown (records may come from older versions or hand edits). */
export function readableVerdict(v: unknown): Verdict | null {
  if (!v || typeof v !== 'object') return null;
  const r = v as Partial<Verdict>;
  const numbers = [r.gain, r.low, r.high, r.lossDirect, r.lossNode];
  if (!r.kind || !(r.kind in VERDICT_TEXT) || numbers.some((n) => typeof n !== 'number' || !Number.isFinite(n))) return null;
  return r as Verdict;
}
