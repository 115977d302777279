import { describe, expect, it } from 'vitest';
import { movableGames, STEAM_LAUNCH_LINE } from '../../src/components/RoutedGames';
import type { ProcEntry } from '../../src/native/types';

const proc = (key: string, pids: number[], locked: boolean, system = false): ProcEntry => ({
  key,
  name: key,
  title: key,
  kind: 'other',
  pids,
  cpu: 0,
  memMb: 0,
  diskKBps: 0,
  paused: false,
  system,
  locked,
});

describe('routed games', () => {
  it('offers to move only running games that are not routed by process yet', () => {
    const procs = [
      proc('cs2', [10, 11], true),
      proc('dota2', [20], true),
      proc('svchost.exe', [30], true, true),
      proc('firefox', [40], false),
    ];
    const movable = movableGames(procs, [{ name: 'cs2', pid: 11 }]);
    expect(movable.map((p) => p.key)).toEqual(['dota2']);
  });

  it("gives Steam's launch-option line as the wrapper is called", () => {
    expect(STEAM_LAUNCH_LINE).toBe('trelk run %command%');
  });
});
