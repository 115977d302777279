import type { Geo } from '../catalog/games';
import { mulberry32 } from './rng';

export interface NetConditions {
  offline: boolean;
  /** Node ids that stop answering. */
  down: string[];
  /** Extra milliseconds on the direct route (a congested provider). */
  directExtra: number;
  /** Share of samples lost, 0 to 1. */
  loss: number;
}

/** Typical direct round trips from a player in central Russia. */
export const DIRECT_BASE: Readonly<Record<Geo, number>> = { ams: 58, fra: 52, sto: 47, waw: 44, msk: 18, ist: 71 };
/** Player to relay node. */
export const NODE_BASE: Readonly<Record<string, number>> = { 'fra-1': 24, 'sto-1': 21 };
/** Relay node to the game region, over the provider's backbone. */
export const NODE_TO_GEO: Readonly<Record<string, Readonly<Record<Geo, number>>>> = {
  'fra-1': { ams: 7, fra: 2, sto: 19, waw: 15, msk: 33, ist: 38 },
  'sto-1': { ams: 21, fra: 18, sto: 2, waw: 17, msk: 27, ist: 47 },
};

/** The sooner of two answers over duplicated paths, either of which may be lost. */
export function firstOf(a: number | null, b: number | null): number | null {
  return a === null ? b : b === null ? a : Math.min(a, b);
}

/**
 * Seeded ping model: a base per route plus bounded jitter, with switches for
 * the conditions the developer panel offers.
 */
export class NetSim {
  private rnd: () => number;
  conditions: NetConditions = { offline: false, down: [], directExtra: 0, loss: 0 };

  constructor(seed = 7) {
    this.rnd = mulberry32(seed);
  }

  reseed(seed: number): void {
    this.rnd = mulberry32(seed);
  }

  private jitter(spread: number): number {
    return (this.rnd() - 0.5) * 2 * spread;
  }

  private lost(): boolean {
    return this.conditions.loss > 0 && this.rnd() < this.conditions.loss;
  }

  isNodeUp(id: string): boolean {
    return !this.conditions.offline && !this.conditions.down.includes(id) && id in NODE_BASE;
  }

  /** Direct route to a game location; an occasional spike keeps it honest. */
  direct(geo: Geo): number | null {
    if (this.conditions.offline || this.lost()) return null;
    const spike = this.rnd() < 0.06 ? 20 + this.rnd() * 40 : 0;
    return Math.max(1, Math.round(DIRECT_BASE[geo] + this.conditions.directExtra + this.jitter(4) + spike));
  }

  /** Player to node. */
  toNode(id: string): number | null {
    if (!this.isNodeUp(id) || this.lost()) return null;
    return Math.max(1, Math.round(NODE_BASE[id] + this.jitter(2)));
  }

  /** The node's own ping to the game location, as its agent's probe reports it. */
  nodeToGeo(id: string, geo: Geo): number | null {
    if (!this.isNodeUp(id)) return null;
    return Math.max(1, Math.round(NODE_TO_GEO[id][geo] + this.jitter(1)));
  }

  /**
   * A sample through a tunnel to `id` that duplicates over `backup`: the sooner of
   * the two paths, so a loss on one is made up by the other; nothing once `id`
   * itself is down, as the backup only forwards to it.
   */
  viaDual(id: string, backup: string, geo: Geo): number | null {
    return this.isNodeUp(id) ? firstOf(this.viaNode(id, geo), this.viaNode(backup, geo)) : null;
  }

  /** A sample through a node to a location, as the route probe sums it. */
  viaNode(id: string, geo: Geo): number | null {
    const a = this.toNode(id);
    const b = this.nodeToGeo(id, geo);
    return a === null || b === null ? null : Math.round(a + b);
  }
}
