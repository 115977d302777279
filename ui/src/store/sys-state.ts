import { signal, type Signal } from '@preact/signals';
import type { ConnectionKind, NetProc, NicState, ResourceReport, WifiInfo } from '../native/types';
import type { CheckResult } from '../rules/pccheck';

/**
 * Optimisation data, one signal per slice, so a refresh of the process rows
 * does not redraw the Wi-Fi box or the PC check.
 */
export interface SysSignals {
  procs: Signal<NetProc[]>;
  connection: Signal<ConnectionKind | null>;
  wifi: Signal<WifiInfo | null>;
  nic: Signal<NicState | null>;
  /** The failure text of the last adapter read, shown in the network card. */
  nicError: Signal<string | null>;
  res: Signal<ResourceReport | null>;
  check: Signal<CheckResult | null>;
  /** The failure text of the last PC check, shown in its card. */
  checkError: Signal<string | null>;
  admin: Signal<boolean | null>;
  gameModeActive: Signal<boolean>;
  error: Signal<string | null>;
}

export function createSys(): SysSignals {
  return {
    procs: signal([]),
    connection: signal(null),
    wifi: signal(null),
    nic: signal(null),
    nicError: signal(null),
    res: signal(null),
    check: signal(null),
    checkError: signal(null),
    admin: signal(null),
    gameModeActive: signal(false),
    error: signal(null),
  };
}

export function resetSys(s: SysSignals): void {
  const fresh = createSys();
  for (const k of Object.keys(fresh) as (keyof SysSignals)[]) (s[k] as Signal<unknown>).value = fresh[k].value;
}
