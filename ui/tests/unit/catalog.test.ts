import { describe, expect, it } from 'vitest';
import { gameById, GAMES, regionOf, searchGames } from '../../src/catalog/games';
import { isUsable, NODES } from '../../src/catalog/nodes';

const ids = (q: string) => searchGames(q).map((g) => g.id);

describe('game search', () => {
  it.each([
    { q: '', want: GAMES.map((g) => g.id) },
    { q: '   ', want: GAMES.map((g) => g.id) },
    { q: 'кс', want: ['cs2', 'apex'] }, // "апекс" contains it too
    { q: '  ДОТА ', want: ['dota2'] },
    { q: 'тарков', want: ['tarkov'] },
    { q: 'мир танков', want: ['wot'] },
    { q: 'WORLD OF', want: ['wot', 'wow'] },
    { q: 'legends', want: ['lol', 'apex'] },
    { q: 'zzz', want: [] },
  ])('"$q"', ({ q, want }) => {
    expect(ids(q)).toEqual(want);
  });

  it('treats ё as е on both sides', () => {
    expect(ids('сёдж')).toEqual([]);
    expect(ids('Фортнайт')).toEqual(['fortnite']);
    expect(ids('рокёт')).toEqual(['rl']);
  });
});

describe('catalogue', () => {
  it('holds 20 games with unique ids and default regions first', () => {
    expect(GAMES).toHaveLength(20);
    expect(new Set(GAMES.map((g) => g.id)).size).toBe(20);
    for (const g of GAMES) expect(g.regions.length).toBeGreaterThan(0);
  });

  it('falls back to lol for an unknown game and to the first region', () => {
    expect(gameById('nope').id).toBe('lol');
    const cs = gameById('cs2');
    expect(regionOf(cs, {}).id).toBe('euw');
    expect(regionOf(cs, { cs2: 'eue' }).title).toBe('Варшава');
    expect(regionOf(cs, { cs2: 'gone' }).id).toBe('euw');
  });

  it('only fra-1 can be connected to out of the box', () => {
    expect(NODES.map((n) => [n.id, isUsable(n)])).toEqual([
      ['fra-1', true],
      ['sto-1', false],
    ]);
    expect(atob(NODES[0].publicKey!)).toHaveLength(32);
  });
});
