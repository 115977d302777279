import { isLinux } from '../platform';
import { simSettings, simSystem, updateSim } from './system';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
type Args = Record<string, unknown>;

/** The system commands of the simulated PC, in the desktop program's shapes. */
export const sysHandlers: Record<string, (args: Args) => unknown> = {
  sys_connection: () => simSystem.connection(),
  sys_wifi: () => simSystem.wifi(),
  sys_net_processes: () => simSystem.netProcesses(),
  sys_resources: () => simSystem.resources(),
  sys_nic_state: () => simSystem.nicState(),
  async sys_nic_tune() {
    await sleep(900);
    return simSystem.nicTune();
  },
  async sys_nic_restore(a) {
    await sleep(900);
    return simSystem.nicRestore(a.snapshot);
  },
  sys_pause: (a) => (simSystem.pause(Number(a.pid)), null),
  sys_resume: (a) => (simSystem.resume(Number(a.pid)), null),
  sys_close: (a) => (simSystem.close(Number(a.pid)), null),
  async sys_apply_game_mode(a) {
    await sleep(400);
    return simSystem.applyGameMode(a.items);
  },
  async sys_restore(a) {
    await sleep(300);
    return simSystem.restore(a.snapshot);
  },
  async sys_purge_memory() {
    await sleep(700);
    return simSystem.purge();
  },
  sys_gpu_assign: () => simSystem.gpuAssign(),
  sys_gpu_reset: () => null,
  sys_enable_win_game_mode: () => simSystem.enableWinGameMode(),
  sys_open_startup: () => null,
  games_routed: () => [],
  game_move: () => 1,
  async sys_pc_facts() {
    await sleep(300);
    return simSystem.facts();
  },
  sys_is_admin: () => simSettings.value.admin,
  sys_relaunch_admin: () => {
    updateSim({ admin: true });
    // Linux starts the service and the desktop stays; Windows restarts elevated,
    // which here is a reload with rights.
    if (!isLinux()) location.reload();
    return null;
  },
};
