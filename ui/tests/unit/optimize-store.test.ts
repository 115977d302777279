import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { GameModeSnapshot, NetProc } from '../../src/native/types';
import { lanCreate, lanJoin, lanLeave } from '../../src/store/lan';
import {
  assignGpu,
  disableGameMode,
  enableGameMode,
  followBoost,
  pauseHogs,
  refreshNet,
  relaunchAsAdmin,
  restoreNic,
  startWatch,
  stopWatch,
  tuneNic,
} from '../../src/store/optimize';
import { osFamily } from '../../src/platform';
import { NativeError } from '../../src/native/bridge';
import { installBoost } from '../../src/boost';
import { app, resetUserState } from '../../src/store/state';
import { initialBoost, type User } from '../../src/store/types';
import { fakeBridge } from './fake-bridge';

const USER: User = { id: 'u1', nickname: 'Player_1', createdAt: 0, accounts: [] };

const snapshot = (over: Partial<GameModeSnapshot> = {}): GameModeSnapshot => ({
  powerPlan: '',
  gameBarCapture: true,
  pausedPids: [],
  skipped: [],
  at: 1,
  paused: [],
  services: [],
  priorities: [],
  appCapture: null,
  gameDvr: null,
  gamebarTouched: false,
  ...over,
});

const row = (pid: number, downKbps: number, over: Partial<NetProc> = {}): NetProc => ({
  pid,
  name: `p${pid}.exe`,
  title: `P${pid} — программа`,
  kind: 'other',
  downKbps,
  upKbps: 0,
  paused: false,
  system: false,
  locked: false,
  ...over,
});

beforeEach(() => {
  localStorage.clear();
  stopWatch();
  lanLeave();
  resetUserState();
  app.user.value = USER;
});

afterEach(() => {
  stopWatch();
  vi.useRealTimers();
});

const titles = () => app.toasts.value.map((n) => `${n.kind}: ${n.title} / ${n.text}`);

describe('game mode', () => {
  it('applies once when turned on twice and restores from the stored snapshot', async () => {
    const bridge = fakeBridge({ sys_apply_game_mode: () => snapshot({ pausedPids: [5] }) });
    await Promise.all([enableGameMode(), enableGameMode()]);
    expect(bridge.named('sys_apply_game_mode')).toHaveLength(1);
    expect(bridge.named('sys_apply_game_mode')[0].args.items).toEqual(['power', 'updates', 'launchers', 'gamebar', 'priority', 'memory']);
    expect(app.sys.gameModeActive.value).toBe(true);
    expect(titles()).toContain('success: Игровой режим включён / Приостановлено фоновых загрузок: 1. Всё вернём после игры.');
    await disableGameMode();
    expect(bridge.named('sys_restore')[0].args.snapshot).toEqual(snapshot({ pausedPids: [5] }));
    expect(localStorage.getItem('tk.gamemode.snapshot')).toBeNull();
    expect(app.sys.gameModeActive.value).toBe(false);
  });

  it('warns when every item was skipped but keeps the snapshot for the restore', async () => {
    app.settings.value = { ...app.settings.value, gameModeItems: ['updates', 'memory'] };
    fakeBridge({ sys_apply_game_mode: () => snapshot({ skipped: ['updates', 'memory'] }) });
    await enableGameMode();
    expect(titles()).toEqual(['warning: Игровой режим не включился / Нужны права администратора']);
    expect(localStorage.getItem('tk.gamemode.snapshot')).not.toBeNull();
  });

  it("shows the command's own failure text, and none when a boost started it", async () => {
    fakeBridge({
      sys_apply_game_mode: () => {
        throw 'Функция «sys_apply_game_mode» пока недоступна в этой сборке';
      },
    });
    await enableGameMode(true);
    expect(titles()).toEqual([]);
    await enableGameMode();
    expect(titles()).toEqual(['error: Игровой режим не включился / Функция «sys_apply_game_mode» пока недоступна в этой сборке']);
    expect(app.sys.gameModeActive.value).toBe(false);
  });

  it('keeps the snapshot when the restore fails', async () => {
    localStorage.setItem('tk.gamemode.snapshot', JSON.stringify(snapshot()));
    fakeBridge({
      sys_restore: () => {
        throw 'Ошибка службы';
      },
    });
    await disableGameMode();
    expect(localStorage.getItem('tk.gamemode.snapshot')).not.toBeNull();
    expect(titles()).toEqual(['error: Не удалось вернуть настройки / Попробуем снова при следующем запуске']);
  });

  it('finishes an apply before a restore starts, and follows the boost', async () => {
    const order: string[] = [];
    let release = () => {};
    fakeBridge({
      sys_apply_game_mode: () =>
        new Promise((ok) => {
          order.push('apply start');
          release = () => (order.push('apply end'), ok(snapshot()));
        }),
      sys_restore: () => (order.push('restore'), null),
    });
    const stop = followBoost();
    app.boost.value = { ...initialBoost(), phase: 'measuring' };
    await vi.waitFor(() => expect(order).toEqual(['apply start']));
    app.boost.value = initialBoost();
    await Promise.resolve();
    expect(order).toEqual(['apply start']);
    release();
    await vi.waitFor(() => expect(order).toEqual(['apply start', 'apply end', 'restore']));
    await vi.waitFor(() => expect(titles()).toContain('info: Настройки ПК вернули / Ускорение выключено — загрузки и обновления продолжаются'));
    stop();
  });
});

describe('adapter', () => {
  it('does nothing while boosting; an empty tune stores no snapshot', async () => {
    const bridge = fakeBridge({ sys_nic_tune: () => ({ adapter: 'eth0', values: [] }), sys_nic_state: () => ({ adapter: 'X', kind: 'ethernet', options: [], tuned: false }) });
    app.boost.value = { ...initialBoost(), phase: 'boosted' };
    await tuneNic();
    expect(bridge.calls).toEqual([]);
    app.boost.value = initialBoost();
    await tuneNic();
    expect(bridge.named('sys_nic_tune')).toHaveLength(1);
    expect(localStorage.getItem('tk.nic.snapshot')).toBeNull();
    await restoreNic();
    expect(bridge.named('sys_nic_restore')).toHaveLength(0);
  });

  it('a tune that stopped part-way keeps the originals and says what failed', async () => {
    const values = [{ keyword: '*EEE', value: '1' }];
    fakeBridge({
      sys_nic_tune: () => ({ adapter: 'eth0', values, error: 'Windows не дала изменить настройку' }),
      sys_nic_state: () => ({ adapter: 'eth0', kind: 'ethernet', options: [], tuned: true }),
    });
    await tuneNic();
    expect(JSON.parse(localStorage.getItem('tk.nic.snapshot') ?? 'null')?.values).toEqual(values);
    expect(app.toasts.value.map((n) => `${n.kind}: ${n.title} / ${n.text}`)).toEqual([
      'error: Сетевая карта не настроена / Windows не дала изменить настройку',
    ]);
  });
});

describe('GPU and heavy programs', () => {
  it('warns for an empty assignment and keeps the union of the paths', async () => {
    localStorage.setItem('tk.gpu.assigned', JSON.stringify(['C:\\a.exe']));
    const bridge = fakeBridge({ sys_gpu_assign: () => [] });
    await assignGpu();
    expect(titles()).toEqual(['warning: Видеокарта не назначена / Не получилось']);
    bridge.replies.sys_gpu_assign = () => ['C:\\b.exe', 'C:\\a.exe'];
    await assignGpu();
    expect(JSON.parse(localStorage.getItem('tk.gpu.assigned')!)).toEqual(['C:\\a.exe', 'C:\\b.exe']);
  });

  it('pauses heavy unlocked programs heaviest first and counts only those paused', async () => {
    app.sys.procs.value = [row(1, 6000), row(2, 30000, { locked: true }), row(3, 9000), row(4, 100)];
    const bridge = fakeBridge({
      sys_pause: (a) => {
        if (a.pid === 3) throw 'Не удалось приостановить';
        return null;
      },
      sys_net_processes: () => [],
    });
    await pauseHogs();
    expect(bridge.named('sys_pause').map((c) => c.args.pid)).toEqual([3, 1]);
    expect(titles()).toContain('success: Канал освобождён / Приостановлено: 1, освободилось ~6,0 Мбит/с');
    expect(titles()).toContain('error: Действие не выполнено / Не удалось приостановить');
  });
});

describe('network watch', () => {
  it('runs one refresh at a time and writes nothing after sign-out', async () => {
    vi.useFakeTimers();
    let inFlight = 0;
    let most = 0;
    let release: (v: NetProc[]) => void = () => {};
    fakeBridge({
      sys_connection: () => 'ethernet',
      sys_is_admin: () => true,
      sys_net_processes: () =>
        new Promise<NetProc[]>((ok) => {
          most = Math.max(most, ++inFlight);
          release = (v) => (inFlight--, ok(v));
        }),
    });
    startWatch();
    await vi.advanceTimersByTimeAsync(6000);
    expect(most).toBe(1);
    stopWatch();
    release([row(1, 9000)]);
    await vi.advanceTimersByTimeAsync(10);
    expect(app.sys.procs.value).toEqual([]);
  });

  it('keeps the error text of a failed listing and a fallback without one', async () => {
    const bridge = fakeBridge({
      sys_net_processes: () => {
        throw 'Служба trelk не запущена: переустановите приложение или перезапустите его от администратора';
      },
    });
    await refreshNet();
    expect(app.sys.error.value).toMatch(/^Служба trelk не запущена/);
    bridge.replies.sys_net_processes = () => {
      throw '';
    };
    await refreshNet();
    expect(app.sys.error.value).toBe('Не удалось получить список программ');
  });
});

describe('the service on Linux', () => {
  const idle = { toggle: () => {}, stop: async () => {}, isActive: () => false, setOptions: () => {}, setGroups: () => {}, setNodes: () => {} };
  beforeEach(() => (osFamily.value = 'linux'));
  afterEach(() => {
    osFamily.value = 'windows';
    installBoost(idle);
  });
  const NOT_RUNNING = 'Служба trelk не запущена: переустановите приложение или перезапустите его от администратора';

  it('says the service is not running, never "administrator" or "reinstall"', async () => {
    fakeBridge({
      sys_net_processes: () => {
        throw NOT_RUNNING;
      },
    });
    await refreshNet();
    expect(app.sys.error.value).toBe('Служба trelk не запущена');
  });

  it('starts the service with the desktop and the boost left running, then asks again', async () => {
    let running = false;
    const stopped: string[] = [];
    installBoost({ ...idle, stop: async () => void stopped.push('stop'), isActive: () => true });
    const bridge = fakeBridge({
      sys_relaunch_admin: () => ((running = true), null),
      sys_is_admin: () => running,
      sys_net_processes: () => {
        if (!running) throw NOT_RUNNING;
        return [row(1, 900)];
      },
    });
    await refreshNet();
    await relaunchAsAdmin();
    expect(stopped).toEqual([]);
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c !== 'sys_connection')).toEqual(['sys_net_processes', 'sys_relaunch_admin', 'sys_is_admin', 'sys_net_processes']);
    expect(app.sys.admin.value).toBe(true);
    expect(app.sys.error.value).toBeNull();
    expect(app.sys.procs.value.map((p) => p.pid)).toEqual([1]);
    expect(app.toasts.value.map((n) => [n.kind, n.title])).toEqual([['success', 'Служба запущена']]);
  });

  it('shows a refusal or a missing unit in its own words and asks nothing more', async () => {
    const bridge = fakeBridge({
      sys_relaunch_admin: () => {
        throw new NativeError('Служба trelk не установлена: установите пакет trelk или выполните installer/linux/install.sh', 'service_missing');
      },
    });
    await relaunchAsAdmin();
    expect(bridge.calls.map((c) => c.cmd)).toEqual(['sys_relaunch_admin']);
    expect(app.toasts.value.map((n) => [n.kind, n.title, n.text])).toEqual([
      ['error', 'Служба trelk не запущена', 'Служба trelk не установлена: установите пакет trelk или выполните installer/linux/install.sh'],
    ]);
  });
});

describe('friends room', () => {
  const members = () => app.lan.value?.members.map((m) => m.id) ?? null;

  it('a friend joins a created room at 4 s and is announced', async () => {
    vi.useFakeTimers();
    fakeBridge();
    void lanCreate();
    await vi.advanceTimersByTimeAsync(400);
    expect(members()).toEqual(['you']);
    expect(app.lan.value?.code).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
    await vi.advanceTimersByTimeAsync(3999);
    expect(members()).toEqual(['you']);
    await vi.advanceTimersByTimeAsync(1);
    expect(members()).toEqual(['you', 'friend_demo']);
    expect(titles()).toEqual(['info: Друг в комнате / friend_demo подключился · 10.77.0.2']);
  });

  it('adds no friend after leaving at 3.9 s or after create, leave, create', async () => {
    vi.useFakeTimers();
    fakeBridge();
    void lanCreate();
    await vi.advanceTimersByTimeAsync(400 + 3900);
    lanLeave();
    await vi.advanceTimersByTimeAsync(5000);
    expect(app.lan.value).toBeNull();

    void lanCreate();
    await vi.advanceTimersByTimeAsync(400 + 2000);
    lanLeave();
    void lanCreate();
    await vi.advanceTimersByTimeAsync(400 + 2500);
    expect(members()).toEqual(['you']);
    await vi.advanceTimersByTimeAsync(1500);
    expect(members()).toEqual(['you', 'friend_demo']);
    expect(titles()).toHaveLength(1);
  });

  it('joins by code with the demo host announced, and refuses a bad code', async () => {
    vi.useFakeTimers();
    fakeBridge();
    expect(await lanJoin('ABCDE1')).toEqual({ ok: false, fields: { code: 'Код — 6 букв и цифр' } });
    const joined = lanJoin('abc-234');
    await vi.advanceTimersByTimeAsync(400);
    expect(await joined).toEqual({ ok: true });
    expect(app.lan.value?.code).toBe('ABC234');
    expect(members()).toEqual(['host_demo', 'you']);
    expect(titles()).toEqual(['info: Друг в комнате / host_demo подключился · 10.77.0.1']);
  });
});
