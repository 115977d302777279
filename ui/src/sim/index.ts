import { NODES } from '../catalog/nodes';
import { Emitter, EVENTS, NativeError, type Bridge } from '../native/bridge';
import { HttpError, mockdb } from './mockdb';
import { firstOf } from './network';
import { sysHandlers } from './sys-handlers';
import { world } from './world';

export { world, setConditions, simProbe } from './world';

const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

type Args = Record<string, unknown>;
type Handler = (args: Args, emit: (event: string, payload: unknown) => void) => unknown;

function nodeOf(args: Args) {
  const id = typeof args.nodeId === 'string' ? args.nodeId : '';
  return NODES.find((n) => n.id === id);
}

function backupOf(args: Args): string | null {
  return typeof args.backupNodeId === 'string' ? args.backupNodeId : null;
}

function hostOf(endpoint: string): string {
  return endpoint.replace(/:\d+$/, '');
}

/**
 * A rough stand-in for the native reader of relay invite codes: enough for the
 * screens (the native side checks every field; its tests hold the rules).
 */
function simOwnNode(code: string): unknown {
  const m = /^trelk-node:([A-Za-z0-9_-]+)$/.exec(code.trim());
  if (!m) throw new NativeError('Это не код узла trelk', 'bad_input');
  let v: Record<string, unknown>;
  try {
    v = JSON.parse(atob(m[1].replace(/-/g, '+').replace(/_/g, '/'))) as Record<string, unknown>;
  } catch {
    throw new NativeError('Код узла повреждён', 'bad_input');
  }
  if (v.v !== 1) throw new NativeError('Код узла другой версии: обновите trelk', 'bad_input');
  for (const key of ['name', 'agent', 'token', 'sha256', 'publicKey', 'endpoint']) {
    if (typeof v[key] !== 'string') throw new NativeError(`В коде узла нет поля «${key}»`, 'bad_input');
  }
  const { name, agent, endpoint, publicKey, sha256 } = v as Record<string, string>;
  return { id: `own-${name}`, name, agent, endpoint, publicKey, sha256 };
}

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
    if (!/^[A-Za-z0-9_-]{8,128}$/.test(code)) throw new NativeError('Неверный код доступа', 'bad_input');
    return null;
  },
  has_node_access: () => Object.keys(world.nodeTokens.value).length > 0,
  node_add_own: (a) => simOwnNode(String(a.code ?? '')),
  node_remove_own: () => null,
  async node_probe(a) {
    await sleep(60);
    const n = nodeOf(a);
    return n ? world.net.nodeToGeo(n.id, 'fra') : null;
  },
  async tunnel_connect(a) {
    const n = nodeOf(a);
    if (!n) throw new NativeError('Нет адреса узла', 'bad_input');
    // A failure the developer panel sets for tunnel_dual leaves a connect with a backup on one path.
    return world.tunnel.connect(n.id, backupOf(a), world.failures.value.tunnel_dual !== undefined);
  },
  tunnel_dual(a) {
    // Only the running tunnel's paths change; its node is the one the call names.
    if (!world.tunnel.node || nodeOf(a)?.id !== world.tunnel.node) throw new NativeError('Нет адреса узла', 'bad_input');
    return world.tunnel.dual(backupOf(a));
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
    // Inside a tunnel that duplicates, the ping goes both ways and the first answer counts.
    if (node && node.id === world.tunnel.node && world.tunnel.backup) {
      return world.net.isNodeUp(node.id) ? firstOf(world.net.toNode(node.id), world.net.toNode(world.tunnel.backup)) : null;
    }
    if (node) return world.net.toNode(node.id);
    return world.net.direct(target === '1.1.1.1' ? 'fra' : 'ams');
  },
  ...sysHandlers,
  async games_detect() {
    await sleep(700);
    return world.detectIds.value.map((id) => ({ id, path: `C:\\Games\\${id}` }));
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
  'shell:desktop_caps': () => null,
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

/** Calls the browser tests read back (`window.__tkSimCalls`): what the page asked of the overlay window. */
const RECORDED = new Set(['overlay_place', 'shell:emit']);
const simCalls: { cmd: string; args: Args }[] = [];
(window as unknown as { __tkSimCalls: typeof simCalls }).__tkSimCalls = simCalls;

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
      if (RECORDED.has(cmd)) simCalls.push({ cmd, args: JSON.parse(JSON.stringify(args)) as Args });
      const h = handlers[cmd];
      if (!h) throw new NativeError(`unknown command ${cmd}`, 'bad_input');
      await Promise.resolve();
      // The developer panel can make any command fail with a text and kind of its choice.
      const failure = world.failures.value[cmd];
      if (failure !== undefined) throw new NativeError(failure.text, failure.kind);
      try {
        return (await h(args, emit)) as T;
      } catch (e) {
        // Handlers throw their text alone where the kind would be "other" anyway.
        throw e instanceof NativeError ? e : new NativeError(typeof e === 'string' ? e : '', 'other');
      }
    },
    listen: (event, cb) => events.on(event, cb),
  };
}
