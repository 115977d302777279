import { NODES } from '../catalog/nodes';
import { Emitter, EVENTS, type Bridge } from '../native/bridge';
import { HttpError, mockdb } from './mockdb';
import { simSystem } from './system';
import { world } from './world';

export { world, setConditions, simProbe } from './world';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

type Args = Record<string, unknown>;
type Handler = (args: Args, emit: (event: string, payload: unknown) => void) => unknown;

function nodeOf(args: Args) {
  const id = typeof args.nodeId === 'string' ? args.nodeId : '';
  return NODES.find((n) => n.id === id);
}

function hostOf(endpoint: string): string {
  return endpoint.replace(/:\d+$/, '');
}

let nicTuned = false;

const handlers: Record<string, Handler> = {
  async api_call(a) {
    await sleep(120);
    try {
      return mockdb.handle(String(a.method), String(a.path), (a.token as string | null) ?? null, a.body ?? null);
    } catch (e) {
      throw e instanceof HttpError ? e.text() : new HttpError(500, 'network').text();
    }
  },
  async oauth_login(a) {
    await sleep(600);
    if (world.cancelSignIn.value) throw new HttpError(0, 'auth_canceled').text();
    return mockdb.issueCode(String(a.provider));
  },
  set_node_tokens(a) {
    world.nodeTokens.value = { ...((a.tokens as Record<string, string>) ?? {}) };
    return null;
  },
  set_node_access(a) {
    const code = String(a.code ?? '').trim();
    if (!/^[A-Za-z0-9_-]{8,128}$/.test(code)) throw 'Неверный код доступа';
    return null;
  },
  has_node_access: () => Object.keys(world.nodeTokens.value).length > 0,
  async node_probe(a) {
    await sleep(60);
    const n = nodeOf(a);
    return n ? world.net.nodeToGeo(n.id, 'fra') : null;
  },
  async tunnel_connect(a) {
    const n = nodeOf(a);
    if (!n) throw 'Нет адреса узла';
    await world.tunnel.connect(n.id);
    return null;
  },
  tunnel_learn: () => (world.tunnel.node ? Math.floor(Math.random() * 2) : 0),
  tunnel_stats: () => world.tunnel.stats(),
  tunnel_disconnect: () => {
    world.tunnel.disconnect();
    return null;
  },
  async net_ping(a) {
    await sleep(25);
    const target = String(a.target ?? '');
    const node = NODES.find((n) => hostOf(n.endpoint) === target || (n.subnet && n.subnet.replace(/0\/\d+$/, '1') === target));
    if (node) return world.net.toNode(node.id);
    return world.net.direct(target === '1.1.1.1' ? 'fra' : 'ams');
  },
  sys_connection: () => {
    if (world.net.conditions.offline) throw 'Нет подключения';
    return 'wifi';
  },
  sys_wifi: () =>
    world.net.conditions.offline
      ? null
      : { ssid: 'HomeNet', signal: 62, band: '2.4', channel: 6, rateMbps: 144, neighbors: 5, has5g: true, bestChannel: 11 },
  sys_net_processes: () => simSystem.netProcesses(),
  sys_resources: () => simSystem.resources(),
  sys_nic_state: () => ({
    adapter: 'Intel(R) Wi-Fi 6 AX201 160MHz',
    kind: 'wifi',
    options: [
      { name: 'Energy Efficient Ethernet', keyword: '*EEE', saving: !nicTuned },
      { name: 'Power Saving Mode', keyword: 'PowerSavingMode', saving: !nicTuned },
    ],
    tuned: nicTuned,
  }),
  async sys_nic_tune() {
    await sleep(900);
    const was = !nicTuned;
    nicTuned = true;
    return was ? { adapter: 'Wi-Fi', values: [{ keyword: '*EEE', value: '1' }, { keyword: 'PowerSavingMode', value: '1' }] } : { adapter: 'Wi-Fi', values: [] };
  },
  async sys_nic_restore() {
    await sleep(900);
    nicTuned = false;
    return null;
  },
  sys_pause: (a) => (simSystem.pause(Number(a.pid)), null),
  sys_resume: (a) => (simSystem.resume(Number(a.pid)), null),
  sys_close: (a) => (simSystem.close(Number(a.pid)), null),
  async sys_apply_game_mode(a) {
    await sleep(400);
    const items = Array.isArray(a.items) ? (a.items as string[]) : [];
    return { items, skipped: world.admin.value ? [] : items, pausedPids: [5312, 7710], paused: [], stopped: [], powerPlan: null };
  },
  async sys_restore() {
    await sleep(300);
    return null;
  },
  async sys_purge_memory() {
    await sleep(700);
    return 1843;
  },
  sys_gpu_assign: () => ['C:\\Riot Games\\League of Legends\\Game\\League of Legends.exe'],
  sys_gpu_reset: () => null,
  sys_enable_win_game_mode: () => true,
  sys_open_startup: () => null,
  async games_detect() {
    await sleep(700);
    return world.detectIds.value.map((id) => ({ id, path: `C:\\Games\\${id}` }));
  },
  sys_pc_facts: () => ({
    gpus: ['Intel(R) UHD Graphics 630', 'NVIDIA GeForce RTX 3060'],
    gpuGames: 2,
    gpuAssigned: 0,
    memFreePct: 31,
    memTotalGb: 16,
    highPerfPlan: false,
    winGameMode: true,
    startupApps: 8,
    diskFreePct: 40,
  }),
  sys_is_admin: () => world.admin.value,
  sys_relaunch_admin: () => {
    world.admin.value = true;
    return null;
  },
  overlay_place(a) {
    world.overlayPlace.value = { corner: Number(a.corner), visible: Boolean(a.visible) };
    return null;
  },
  set_tray_status(a) {
    world.tray.value = String(a.text ?? '');
    return null;
  },
  set_hide_on_close(a) {
    world.hideOnClose.value = Boolean(a.value);
    return null;
  },
  quit: () => null,

  'shell:minimize': () => null,
  'shell:toggle_maximize': () => null,
  'shell:close': () => null,
  'shell:start_drag': () => null,
  'shell:emit': (a) => {
    // A second tab with overlay.html shows the same pill during development.
    try {
      new BroadcastChannel('tk-overlay').postMessage({ event: a.event, payload: a.payload });
    } catch {
      /* no BroadcastChannel: the inline pill is enough */
    }
    return null;
  },
  'shell:autostart': (a) => {
    world.autostart.value = Boolean(a.enable);
    return null;
  },
  'shell:autostart_state': () => world.autostart.value ?? false,
  'shell:update_check': () => world.offer.value,
  async 'shell:update_download'(_a, emit) {
    const total = 18_400_000;
    for (let received = 0; received <= total; received += total / 10) {
      emit(EVENTS.updateProgress, { received, total });
      await sleep(150);
    }
    return null;
  },
  'shell:update_install': () => {
    world.offer.value = null;
    return null;
  },
  'shell:relaunch': () => {
    location.reload();
    return null;
  },
  'shell:open_url': (a) => {
    window.open(String(a.url), '_blank', 'noopener');
    return null;
  },
};

/** The simulated desktop shell: same command names, same error shapes. */
export function createSimBridge(): Bridge {
  const events = new Emitter();
  const emit = (event: string, payload: unknown) => events.emit(event, payload);

  // The desktop shell owns Alt+B; in the browser the page catches it itself.
  window.addEventListener('keydown', (e) => {
    if (e.altKey && !e.ctrlKey && !e.shiftKey && e.code === 'KeyB') {
      e.preventDefault();
      emit(EVENTS.toggleBoost, null);
    }
  });

  return {
    kind: 'sim',
    async invoke<T>(cmd: string, args: Args = {}): Promise<T> {
      const h = handlers[cmd];
      if (!h) throw `unknown command ${cmd}`;
      await Promise.resolve();
      return (await h(args, emit)) as T;
    },
    listen: (event, cb) => events.on(event, cb),
  };
}
