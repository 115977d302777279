import { describe, expect, it, vi } from 'vitest';
import { summarize } from '../../src/boost/stats';
import { NetSim } from '../../src/sim/network';
import { createSimProbe, PROBE_GAP_MS } from '../../src/sim/probe';
import { BACKUP_SILENT, SimTunnel } from '../../src/sim/tunnel';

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

describe('simulated dual path', () => {
  it("inside a tunnel that duplicates, the node's sample takes the sooner path, and nothing once the node is down", async () => {
    const net = new NetSim(5);
    let dual: { node: string; backup: string } | null = null;
    const probe = createSimProbe(net, async () => {}, () => dual);
    // Towards Stockholm sto-1 (21 + 2 ms) is much nearer than fra-1 (24 + 19 ms).
    expect((await probe.measure('fra-1', 'sto', 8)).avg!).toBeGreaterThan(38);
    dual = { node: 'fra-1', backup: 'sto-1' };
    expect((await probe.measure('fra-1', 'sto', 8)).avg!).toBeLessThan(28);
    net.conditions.down = ['fra-1'];
    expect((await probe.measure('fra-1', 'sto', 4)).avg).toBeNull();
  });

  it.each([
    { name: 'the backup answers', down: [], silent: false, reply: { paths: 2 }, backup: 'sto-1' },
    { name: 'the backup is down', down: ['sto-1'], silent: false, reply: { paths: 1, note: BACKUP_SILENT }, backup: null },
    { name: 'the developer panel makes it fail', down: [], silent: true, reply: { paths: 1, note: BACKUP_SILENT }, backup: null },
  ])('connect with a backup: $name', async ({ down, silent, reply, backup }) => {
    vi.useFakeTimers();
    try {
      const net = new NetSim(2);
      net.conditions.down = down;
      const tunnel = new SimTunnel(net);
      const connected = tunnel.connect('fra-1', 'sto-1', silent);
      await vi.advanceTimersByTimeAsync(450);
      expect(await connected).toEqual(reply);
      expect(tunnel.backup).toBe(backup);
      expect(tunnel.stats().paths).toBe(backup ? 2 : undefined);
      expect(tunnel.dual(null)).toEqual({ paths: 1 });
      expect([tunnel.node, tunnel.backup, tunnel.stats().paths]).toEqual(['fra-1', null, undefined]);
    } finally {
      vi.useRealTimers();
    }
  });
});
