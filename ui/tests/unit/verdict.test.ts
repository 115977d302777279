// The run's verdict from paired direct/node pings: batch means over 10-second
// blocks, a 95 % interval, and the three verdicts.
import { describe, expect, it } from 'vitest';
import { readableVerdict, verdictOf, type PairedTick } from '../../src/boost/verdict';

/** One tick a second for `seconds`, each ping from its own function of the second. */
function run(seconds: number, direct: (i: number) => number | null, node: (i: number) => number | null): PairedTick[] {
  return Array.from({ length: seconds }, (_, i) => ({ t: 1_000_000 + i * 1000, direct: direct(i), node: node(i), nodeTried: true }));
}
// A deterministic wobble of ±6 ms, correlated over a few seconds as real pings are.
const wobble = (i: number) => 6 * Math.sin(i / 3) + 2 * Math.sin(i * 7.3);

describe('verdictOf', () => {
  const cases: { name: string; ticks: PairedTick[]; kind: string | null }[] = [
    { name: 'a clear gain', ticks: run(120, (i) => 60 + wobble(i), (i) => 35 + wobble(i + 40)), kind: 'helped' },
    { name: 'no difference', ticks: run(120, (i) => 40 + wobble(i), (i) => 40 + wobble(i + 9)), kind: 'same' },
    { name: 'direct faster', ticks: run(120, (i) => 30 + wobble(i), (i) => 38 + wobble(i + 40)), kind: 'direct' },
    { name: 'too few pairs: 20 seconds', ticks: run(20, () => 60, () => 30), kind: null },
    {
      name: 'too few pairs: the node rarely answered',
      ticks: run(120, () => 60, (i) => (i % 5 === 0 ? 30 : null)),
      kind: null,
    },
  ];
  for (const c of cases) {
    it(c.name, () => {
      expect(verdictOf(c.ticks)?.kind ?? null).toBe(c.kind);
    });
  }

  it('gives the gain with its interval, the blocks and each path\'s loss', () => {
    const ticks = run(100, (i) => (i % 10 === 9 ? null : 50 + (i % 3)), (i) => (i % 20 === 19 ? null : 30));
    const v = verdictOf(ticks)!;
    expect(v.blocks).toBe(10);
    expect(v.pairs).toBe(90);
    expect(v.gain).toBeCloseTo(21, 0);
    expect(v.low).toBeLessThanOrEqual(v.gain);
    expect(v.high).toBeGreaterThanOrEqual(v.gain);
    expect(v.lossDirect).toBeCloseTo(0.1);
    expect(v.lossNode).toBeCloseTo(0.05);
  });

  it('a run whose gain swings between blocks is not called a gain on its mean alone', () => {
    // Ten blocks alternating +20 and −16 ms: a mean of +2 ms that the blocks do not support.
    const ticks = run(100, (i) => (Math.floor(i / 10) % 2 ? 24 : 60), () => 40);
    const v = verdictOf(ticks)!;
    expect(v.gain).toBeCloseTo(2, 0);
    expect(v.kind).toBe('same');
  });

  it('reads stored verdicts defensively', () => {
    const v = verdictOf(run(60, () => 60, () => 30))!;
    expect(readableVerdict(JSON.parse(JSON.stringify(v)))).toEqual(v);
    expect(readableVerdict(undefined)).toBeNull();
    expect(readableVerdict({ kind: 'helped' })).toBeNull();
    expect(readableVerdict({ ...v, kind: 'great' })).toBeNull();
  });
});
