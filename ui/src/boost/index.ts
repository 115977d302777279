import type { RelayNode } from '../catalog/nodes';

/** What the shell needs from the boost controller. */
export interface BoostControl {
  toggle(): void;
  stop(): Promise<void>;
  isActive(): boolean;
  setOptions(o: { autoNode: boolean; preferredNode: string; dualPath: boolean }): void;
  setGroups(groups: string[]): void;
  setNodes(nodes: readonly RelayNode[]): void;
}

// Until the controller lands the shell talks to this inert one, so the
// bridge rules, hotkey and settings wiring are already in their final shape.
let control: BoostControl = {
  toggle: () => {},
  stop: async () => {},
  isActive: () => false,
  setOptions: () => {},
  setGroups: () => {},
  setNodes: () => {},
};

export function boost(): BoostControl {
  return control;
}

export function installBoost(c: BoostControl): void {
  control = c;
}

/** Traffic groups for a game: its own plus Discord voice when wanted. */
export function groupsFor(net: readonly string[] | undefined, discordViaNode: boolean): string[] {
  return [...(net ?? []), ...(discordViaNode ? ['discord'] : [])];
}
