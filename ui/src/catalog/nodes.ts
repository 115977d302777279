export interface RelayNode {
  id: string;
  code: string;
  city: string;
  country: string;
  endpoint: string;
  publicKey: string | null;
  subnet: string | null;
  agent?: string;
  load: number;
  online: boolean;
  /** A relay of the player's own, added by its invite code (pinned to its certificate). */
  own?: boolean;
}

export const API_BASE = 'https://api.trelk.app';

export const NODES: readonly RelayNode[] = [
  {
    id: 'fra-1',
    code: 'FRA-1',
    city: 'Франкфурт',
    country: 'DE',
    endpoint: 'fra-1.nodes.trelk.app:51820',
    publicKey: 'dHJlbGstZnJhLTEtcmVsYXktcHVibGljLWtleS12MDE=',
    subnet: '10.66.0.0/24',
    agent: `${API_BASE}/node/fra-1`,
    load: 42,
    online: true,
  },
  {
    id: 'sto-1',
    code: 'STO-1',
    city: 'Стокгольм',
    country: 'SE',
    endpoint: 'sto-1.nodes.trelk.app:51820',
    publicKey: null,
    subnet: null,
    load: 18,
    online: true,
  },
];

/** A node can be connected to and probed only with an agent and a key. */
export function isUsable(n: RelayNode): boolean {
  return Boolean(n.agent) && Boolean(n.publicKey);
}

export function nodeById(nodes: readonly RelayNode[], id: string | null | undefined): RelayNode | undefined {
  return id ? nodes.find((n) => n.id === id) : undefined;
}
