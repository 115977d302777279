/**
 * The one door to the desktop shell. Inside the WebKitGTK shell (and the
 * WebView2 shim, which plays the same handler) the page finds a
 * script-message-with-reply handler named "tk": `postMessage({cmd, args})`
 * resolves with the reply envelope, `{ok: value}` or `{error: text, kind}`.
 * This module is the one place that opens it: a value resolves, an error
 * rejects with a `NativeError` that keeps the text for the person and the kind
 * for the code. The shell delivers events by calling
 * `window.__tk_emit(event, payload)`. Shell facilities travel over the same
 * channel under names prefixed "shell:". In a plain browser the simulated
 * services answer instead.
 */

/** What the caller may do about a failure; the native side names it beside the text. */
export type ErrorKind =
  | 'offline'
  | 'node_unreachable'
  | 'node_refused'
  | 'driver_missing'
  | 'not_permitted'
  | 'busy'
  | 'bad_input'
  | 'service_unresponsive'
  | 'service_missing'
  | 'other';

const KINDS: ReadonlySet<string> = new Set<ErrorKind>([
  'offline',
  'node_unreachable',
  'node_refused',
  'driver_missing',
  'not_permitted',
  'busy',
  'bad_input',
  'service_unresponsive',
  'service_missing',
  'other',
]);

/** A failed command: `message` is the native side's (Russian) text, `kind` what it means. */
export class NativeError extends Error {
  override readonly name = 'NativeError';
  constructor(
    message: string,
    readonly kind: ErrorKind = 'other',
  ) {
    super(message);
  }
}

/** The kind of any rejection; a bare string (older simulated failures) or a fault of ours is "other". */
export function errorKind(e: unknown): ErrorKind {
  return e instanceof NativeError ? e.kind : 'other';
}

/**
 * The native text of a rejection, or "" when it carries none (a fault in the
 * page or the shell, which the caller shows as a system error). A bare string
 * is accepted as the text, as older simulated failures reject with one.
 */
export function errorText(e: unknown): string {
  if (e instanceof NativeError) return e.message;
  return typeof e === 'string' ? e : '';
}

export type Listener = (payload: unknown) => void;

export interface Bridge {
  readonly kind: 'native' | 'sim';
  invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T>;
  listen(event: string, cb: Listener): () => void;
}

interface TkHandler {
  /** Resolves with the reply envelope; rejects only when the message could not be sent. */
  postMessage(msg: { cmd: string; args: Record<string, unknown> }): Promise<unknown>;
}

declare global {
  interface Window {
    webkit?: { messageHandlers?: { tk?: TkHandler } };
    __tk_emit?: (event: string, payload: unknown) => void;
  }
}

export const EVENTS = {
  toggleBoost: 'tk://toggle-boost',
  overlay: 'tk://overlay',
  updateProgress: 'tk://update-progress',
  desktopCaps: 'tk://desktop-caps',
} as const;

/** Fan-out of events to listeners; shared by the native and the simulated bridge. */
export class Emitter {
  private readonly map = new Map<string, Set<Listener>>();

  on(event: string, cb: Listener): () => void {
    let set = this.map.get(event);
    if (!set) this.map.set(event, (set = new Set()));
    set.add(cb);
    return () => set.delete(cb);
  }

  emit(event: string, payload: unknown): void {
    for (const cb of [...(this.map.get(event) ?? [])]) {
      try {
        cb(payload);
      } catch (e) {
        // A faulty listener must not stop the others or the shell's call.
        console.error(e);
      }
    }
  }
}

export function nativeHandler(w: Window | undefined = globalThis.window): TkHandler | undefined {
  return w?.webkit?.messageHandlers?.tk;
}

/**
 * The shell's reply as it travels: `{ok: value}` or `{error: text, kind}`. An
 * error without a known kind (an older shell) is "other"; one whose text is not
 * a string has nothing to show and becomes a system error further up.
 */
export function unwrapReply(r: unknown): unknown {
  if (r && typeof r === 'object' && 'error' in r) {
    const { error, kind } = r as { error: unknown; kind?: unknown };
    throw new NativeError(typeof error === 'string' ? error : '', typeof kind === 'string' && KINDS.has(kind) ? (kind as ErrorKind) : 'other');
  }
  return r && typeof r === 'object' && 'ok' in r ? (r as { ok: unknown }).ok : null;
}

export function createNativeBridge(handler: TkHandler, w: Window): Bridge {
  const events = new Emitter();
  w.__tk_emit = (event, payload) => events.emit(event, payload);
  return {
    kind: 'native',
    invoke: <T>(cmd: string, args: Record<string, unknown> = {}) => handler.postMessage({ cmd, args }).then(unwrapReply) as Promise<T>,
    listen: (event, cb) => events.on(event, cb),
  };
}

let bridge: Bridge | null = null;

/** Chooses the bridge once at start-up: the shell's handler, else the simulator. */
export async function initBridge(): Promise<Bridge> {
  if (bridge) return bridge;
  const handler = nativeHandler();
  if (handler) {
    bridge = createNativeBridge(handler, window);
  } else {
    const { createSimBridge } = await import('../sim');
    bridge = createSimBridge();
  }
  return bridge;
}

/** Replaces the bridge (tests install a fake). */
export function setBridge(b: Bridge | null): void {
  bridge = b;
}

export function getBridge(): Bridge {
  if (!bridge) throw new Error('bridge not started');
  return bridge;
}

export function isSimulated(): boolean {
  return bridge?.kind !== 'native';
}

export function invoke<T = unknown>(cmd: string, args?: Record<string, unknown>): Promise<T> {
  return getBridge().invoke<T>(cmd, args);
}

export function listen(event: string, cb: Listener): () => void {
  return getBridge().listen(event, cb);
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  /** Set for a package install: only the package manager may update it. */
  packageManager?: boolean;
}

export interface UpdateProgress {
  received: number;
  total: number | null;
}

/** Facilities of the desktop shell beyond the product's own commands. */
export const shell = {
  minimize: () => invoke<null>('shell:minimize'),
  toggleMaximize: () => invoke<null>('shell:toggle_maximize'),
  close: () => invoke<null>('shell:close'),
  /** The window has no system frame: a press on the title bar's drag area moves it. */
  startDrag: () => invoke<null>('shell:start_drag'),
  emitTo: (window: string, event: string, payload: unknown) => invoke<null>('shell:emit', { window, event, payload }),
  setAutostart: (enable: boolean) => invoke<null>('shell:autostart', { enable }),
  autostartState: () => invoke<boolean>('shell:autostart_state'),
  /** The Linux desktop's hotkeys and overlay on this session; changes arrive as "tk://desktop-caps". */
  desktopCaps: () => invoke<unknown>('shell:desktop_caps'),
  /** Resolves with the offered update, or null when the installed version is current. */
  checkUpdate: () => invoke<UpdateInfo | null>('shell:update_check'),
  /** Downloads the offered version; progress arrives as "tk://update-progress". */
  downloadUpdate: (version: string) => invoke<null>('shell:update_download', { version }),
  installUpdate: (version: string) => invoke<null>('shell:update_install', { version }),
  relaunch: () => invoke<null>('shell:relaunch'),
  openUrl: (url: string) => invoke<null>('shell:open_url', { url }),
};
