import { describe, expect, it } from 'vitest';
import { summarize } from '../../src/boost/stats';
import { NetSim } from '../../src/sim/network';
import { createSimProbe, PROBE_GAP_MS } from '../../src/sim/probe';

describe('route summary', () => {
  it.each([
    { name: 'all answered', samples: [40, 42, 41], want: { avg: 41, jitter: 1.5, loss: 0 } },
    { name: 'gaps are losses and skipped for jitter', samples: [40, null, 46, null], want: { avg: 43, jitter: 6, loss: 0.5 } },
    { name: 'one answer has no jitter', samples: [null, 33.33], want: { avg: 33.3, jitter: 0, loss: 0.5 } },
    { name: 'silence', samples: [null, null], want: { avg: null, jitter: 0, loss: 1 } },
    { name: 'no samples at all', samples: [], want: { avg: null, jitter: 0, loss: 1 } },
  ])('$name', ({ samples, want }) => {
    expect(summarize('fra-1', samples)).toEqual({ nodeId: 'fra-1', ...want });
  });
});

describe('simulated network and probe', () => {
  const gaps: number[] = [];
  const probe = (net: NetSim) => createSimProbe(net, async (ms) => void gaps.push(ms));

  it('replays the same pings for the same seed', () => {
    const a = new NetSim(3);
    const b = new NetSim(3);
    const run = (n: NetSim) => Array.from({ length: 20 }, () => [n.direct('fra'), n.viaNode('fra-1', 'ams')]);
    expect(run(a)).toEqual(run(b));
  });

  it('measures 8 samples 25 ms apart; the node beats a congested direct route', async () => {
    gaps.length = 0;
    const net = new NetSim(11);
    net.conditions.directExtra = 40;
    const direct = await probe(net).measure('direct', 'ams');
    const node = await probe(net).measure('fra-1', 'ams');
    expect(gaps).toEqual(Array(14).fill(PROBE_GAP_MS));
    expect(node.avg!).toBeLessThan(direct.avg! - 3);
    expect(node.loss).toBe(0);
  });

  it('answers nothing when offline, for a node that is down, or for one without an agent', async () => {
    const net = new NetSim(1);
    net.conditions.down = ['fra-1'];
    expect((await probe(net).measure('fra-1', 'fra')).loss).toBe(1);
    expect((await probe(net).measure('sto-1', 'sto')).avg).toBeNull();
    expect((await probe(net).measure('direct', 'fra')).avg).not.toBeNull();
    net.conditions.offline = true;
    expect(await probe(net).measure('direct', 'fra')).toEqual({ nodeId: 'direct', avg: null, jitter: 0, loss: 1 });
  });
});
