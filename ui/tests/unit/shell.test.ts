import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBoost } from '../../src/boost';
import { EVENTS } from '../../src/native/bridge';
import { relaunchAsAdmin } from '../../src/store/optimize';
import { applyBridgeRules, resetBridgeMemory, startBridgeRules, trayText } from '../../src/store/bridge-rules';
import { navigate, resolveRoute } from '../../src/store/nav';
import { notify, TOAST_MS } from '../../src/store/notify';
import { loadProfile, parseProfile } from '../../src/store/profile';
import { enterAsUser, logout, refreshNodeAccess, restoreSession, signIn, signInInvite } from '../../src/store/session';
import { setSetting } from '../../src/store/settings';
import { app, resetUserState } from '../../src/store/state';
import { initialBoost, ROUTES, type User } from '../../src/store/types';
import { checkForUpdate, forgetUpdate, installUpdate } from '../../src/store/update';
import { fakeBridge } from './fake-bridge';

const USER: User = { id: 'u1', nickname: 'Player_1', createdAt: 0, accounts: [{ provider: 'steam', displayName: 'P', linkedAt: 0 }] };
const ok = () => null;

beforeEach(() => {
  localStorage.clear();
  resetUserState();
  resetBridgeMemory();
  forgetUpdate();
  app.route.value = 'login';
});

afterEach(() => {
  vi.useRealTimers();
});

describe('navigation', () => {
  it('sends everyone signed out to login and signed-in users away from it', () => {
    for (const r of ROUTES) {
      expect(resolveRoute(r, false)).toBe('login');
      expect(resolveRoute(r, true)).toBe(r === 'login' ? 'main' : r);
    }
  });

  it('closes the open dialog and lands on login for settings while signed out', () => {
    app.modal.value = 'library';
    navigate('settings');
    expect(app.route.value).toBe('login');
    expect(app.modal.value).toBeNull();
  });
});

describe('notifications', () => {
  it('keeps the last 3 toasts and 50 notices, newest first', () => {
    vi.useFakeTimers();
    const titles = Array.from({ length: 5 }, (_, i) => notify('info', `n${i}`, '').title);
    expect(app.toasts.value.map((n) => n.title)).toEqual(titles.slice(2));
    for (let i = 5; i < 60; i++) notify('success', `n${i}`, '');
    expect(app.notices.value).toHaveLength(50);
    expect(app.notices.value[0].title).toBe('n59');
    expect(app.notices.value[0].id).toMatch(/^n_[0-9a-f]{24}$/);
  });

  it('expires each toast after 4500 ms and does not persist when asked not to', () => {
    vi.useFakeTimers();
    notify('error', 'a', '', false);
    vi.advanceTimersByTime(2000);
    notify('warning', 'b', '', false);
    vi.advanceTimersByTime(TOAST_MS - 2000);
    expect(app.toasts.value.map((n) => n.title)).toEqual(['b']);
    vi.advanceTimersByTime(2000);
    expect(app.toasts.value).toEqual([]);
    expect(app.notices.value).toEqual([]);
  });
});

describe('profile', () => {
  it('merges stored settings over the defaults', () => {
    localStorage.setItem('tk.profile.u1', JSON.stringify({ settings: { overlay: false, overlayCorner: 3, autoNode: 'yes' }, onboarded: true }));
    const p = loadProfile('u1');
    expect(p.settings.overlayOpacity).toBe(80);
    expect(p.settings.overlay).toBe(false);
    expect(p.settings.overlayCorner).toBe(3);
    expect(p.settings.autoNode).toBe(true);
    expect(p.onboarded).toBe(true);
  });

  it('reads an unparsable profile as absent and drops unknown games', () => {
    localStorage.setItem('tk.profile.u1', '{oops');
    expect(loadProfile('u1').settings.preferredNode).toBe('fra-1');
    const p = parseProfile({ enabledGames: ['val', 'ghost'], selectedGame: 'ghost' });
    expect(p.enabledGames).toEqual(['val']);
    expect(p.selectedGame).toBe('val');
  });
});

describe('bridge rules', () => {
  it('sends set_hide_on_close once at start and exactly once per change', () => {
    const bridge = fakeBridge();
    const stop = startBridgeRules();
    expect(bridge.named('set_hide_on_close').map((c) => c.args)).toEqual([{ value: true }]);
    app.user.value = USER;
    void setSetting('minimizeToTray', false);
    void setSetting('overlayOpacity', 60);
    void setSetting('minimizeToTray', false);
    app.boost.value = { ...initialBoost(), phase: 'measuring' };
    stop();
    expect(bridge.named('set_hide_on_close').map((c) => c.args)).toEqual([{ value: true }, { value: false }]);
  });

  it('applies autostart only for a signed-in user', () => {
    const bridge = fakeBridge();
    applyBridgeRules();
    expect(bridge.named('shell:autostart')).toEqual([]);
    app.user.value = USER;
    applyBridgeRules();
    expect(bridge.named('shell:autostart').map((c) => c.args)).toEqual([{ enable: true }]);
  });

  it('keeps the tray text and overlay in step with the boost phase', () => {
    const bridge = fakeBridge();
    app.user.value = USER;
    applyBridgeRules();
    app.boost.value = {
      ...initialBoost(),
      phase: 'boosted',
      nodeId: 'fra-1',
      samples: [40, null, 44, 46].map((b, i) => ({ t: i, boost: b, direct: 65, boostProbed: true })),
    };
    applyBridgeRules();
    applyBridgeRules();
    expect(bridge.named('set_tray_status').map((c) => c.args.text)).toEqual(['trelk — ускорение выключено', 'trelk — ускорено через FRA-1']);
    expect(bridge.named('overlay_place').map((c) => c.args)).toEqual([
      { corner: 0, visible: false },
      { corner: 0, visible: true },
    ]);
    const emitted = bridge.named('shell:emit');
    expect(emitted).toHaveLength(1);
    expect(emitted[0].args).toEqual({
      window: 'overlay',
      event: EVENTS.overlay,
      payload: { phase: 'boosted', ping: 45, direct: 65, node: 'FRA-1', opacity: 80, corner: 0 },
    });
  });

  it.each([
    ['direct_faster', 'trelk — напрямую сейчас быстрее'],
    ['offline', 'trelk — нет сети'],
    ['node_down', 'trelk — узел недоступен'],
    ['switching', 'trelk — подключаемся…'],
  ] as const)('tray text for %s', (phase, text) => {
    expect(trayText({ ...initialBoost(), phase })).toBe(text);
  });
});

describe('session', () => {
  it('first-run detection enables what was found, or lol when nothing was', async () => {
    const bridge = fakeBridge({ games_detect: () => [{ id: 'val', path: 'C:/v' }, { id: 'nope' }, { id: 'lol', path: 'C:/l' }], api_call: () => ({ nodes: [] }) });
    await enterAsUser(USER, 'tok');
    expect(app.enabledGames.value).toEqual(['val', 'lol']);
    expect(app.selectedGame.value).toBe('val');
    expect(app.onboarded.value).toBe(true);
    expect(app.route.value).toBe('main');
    expect(JSON.parse(localStorage.getItem('tk.profile.u1')!).onboarded).toBe(true);

    resetUserState();
    bridge.replies.games_detect = () => {
      throw 'Системная ошибка';
    };
    await enterAsUser({ ...USER, id: 'u2' }, 'tok');
    expect(app.enabledGames.value).toEqual(['lol']);
  });

  it('hands the shell node tokens, or an empty map when the call fails', async () => {
    const bridge = fakeBridge({ api_call: () => ({ nodes: [{ id: 'fra-1', token: 'T1' }, { id: 'bad' }] }) });
    app.token.value = 'tok';
    await refreshNodeAccess();
    expect(bridge.named('api_call')[0].args).toEqual({ method: 'GET', path: '/v1/nodes', token: 'tok', body: null });
    bridge.replies.api_call = () => {
      throw '{"error":"unauthorized","status":401}';
    };
    await refreshNodeAccess();
    expect(bridge.named('set_node_tokens').map((c) => c.args)).toEqual([{ tokens: { 'fra-1': 'T1' } }, { tokens: {} }]);
  });

  it('refreshes node access every 60 s while signed in', async () => {
    vi.useFakeTimers();
    const bridge = fakeBridge({ api_call: (a) => (a.path === '/v1/nodes' ? { nodes: [] } : USER), games_detect: () => [] });
    await enterAsUser(USER, 'tok');
    const before = bridge.named('set_node_tokens').length;
    await vi.advanceTimersByTimeAsync(60_000);
    expect(bridge.named('set_node_tokens').length).toBe(before + 1);
  });

  it('drops a stored token the server refuses, silently', async () => {
    fakeBridge({
      api_call: () => {
        throw '{"error":"unauthorized","status":401}';
      },
    });
    localStorage.setItem('tk.session', JSON.stringify({ token: 'old' }));
    await restoreSession();
    expect(localStorage.getItem('tk.session')).toBeNull();
    expect(app.user.value).toBeNull();
    expect(app.toasts.value).toEqual([]);
  });
});

describe('sign-in and sign-out', () => {
  it('exchanges the browser code, keeps the token and enters', async () => {
    const bridge = fakeBridge({
      oauth_login: () => 'code-1',
      api_call: (a) => (a.path === '/v1/auth/exchange' ? { token: 'T', user: USER, isNew: true } : { nodes: [] }),
      games_detect: () => [],
    });
    const r = await signIn('steam');
    expect(r).toEqual({ ok: true });
    expect(bridge.named('api_call')[0].args).toEqual({ method: 'POST', path: '/v1/auth/exchange', token: null, body: { code: 'code-1' } });
    expect(JSON.parse(localStorage.getItem('tk.session')!)).toEqual({ token: 'T' });
    expect(app.user.value?.id).toBe('u1');
    expect(app.busy.value).toEqual({});
  });

  it.each([
    { name: 'a cancelled browser sign-in', oauth: '{"error":"auth_canceled","status":0}', want: { ok: false, error: 'Вход отменён' } },
    { name: 'a native failure that is not JSON', oauth: 'Системная ошибка', want: { ok: false, error: 'Нет связи с сервером' } },
  ])('reports $name as a form error', async ({ oauth, want }) => {
    fakeBridge({
      oauth_login: () => {
        throw oauth;
      },
    });
    expect(await signIn('discord')).toEqual(want);
    expect(app.user.value).toBeNull();
    expect(localStorage.getItem('tk.session')).toBeNull();
  });

  it('puts a refused invite code on the code field', async () => {
    const bridge = fakeBridge({
      api_call: () => {
        throw '{"error":"auth_failed","message":"","status":403}';
      },
    });
    expect(await signInInvite('  tk-wrong-code ')).toEqual({ ok: false, fields: { code: 'Неверный код приглашения' } });
    expect(bridge.named('api_call')[0].args.body).toEqual({ code: 'tk-wrong-code' });
  });

  it('signing out clears the session, node tokens and user state', async () => {
    const bridge = fakeBridge({ api_call: (a) => (a.path === '/v1/nodes' ? { nodes: [{ id: 'fra-1', token: 'x' }] } : null), games_detect: () => [] });
    localStorage.setItem('tk.session', JSON.stringify({ token: 'tok' }));
    await enterAsUser(USER, 'tok');
    notify('info', 'kept in the profile', '');
    await logout();
    expect(bridge.named('api_call').at(-1)!.args).toMatchObject({ method: 'POST', path: '/v1/logout', token: 'tok' });
    expect(bridge.named('set_node_tokens').at(-1)!.args).toEqual({ tokens: {} });
    expect(localStorage.getItem('tk.session')).toBeNull();
    expect(JSON.parse(localStorage.getItem('tk.profile.u1')!).notices).toHaveLength(1);
    expect([app.user.value, app.route.value, app.notices.value.length, app.enabledGames.value.length]).toEqual([null, 'login', 0, 0]);
  });
});

describe('update flow', () => {
  it('does not offer the same version twice', async () => {
    let offer: unknown = { version: '0.3.0', notes: 'n' };
    fakeBridge({ 'shell:update_check': () => offer });
    await checkForUpdate();
    const first = app.update.value;
    expect(first).toEqual({ version: '0.3.0', notes: 'n', progress: null });
    app.update.value = { ...first!, progress: 0.4 };
    await checkForUpdate();
    expect(app.update.value).toEqual({ version: '0.3.0', notes: 'n', progress: 0.4 });
    offer = { version: '0.3.1', notes: '' };
    app.update.value = { ...app.update.value!, progress: null };
    await checkForUpdate();
    expect(app.update.value).toEqual({ version: '0.3.1', notes: null, progress: null });
  });

  it('downloads with capped progress, installs and relaunches', async () => {
    const seen: (number | null)[] = [];
    const bridge = fakeBridge({
      'shell:update_check': () => ({ version: '0.3.0', notes: null }),
      'shell:update_download': () => {
        for (const received of [0, 500, 1500]) {
          bridge.emit(EVENTS.updateProgress, { received, total: 1000 });
          seen.push(app.update.value!.progress);
        }
        return null;
      },
      'shell:update_install': ok,
      'shell:relaunch': ok,
    });
    await checkForUpdate();
    await installUpdate();
    expect(seen).toEqual([0, 0.5, 1]);
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:update') || c === 'shell:relaunch')).toEqual([
      'shell:update_check',
      'shell:update_download',
      'shell:update_install',
      'shell:relaunch',
    ]);
  });

  it('a package install is told about the version and never downloads it', async () => {
    const bridge = fakeBridge({
      'shell:update_check': () => ({ version: '0.3.0', notes: null, packageManager: true }),
      'shell:update_download': ok,
      'shell:update_install': ok,
      'shell:relaunch': ok,
    });
    await checkForUpdate();
    expect(app.update.value).toEqual({ version: '0.3.0', notes: null, progress: null, packaged: true });
    await installUpdate();
    expect(bridge.calls.map((c) => c.cmd).filter((c) => c.startsWith('shell:update') || c === 'shell:relaunch')).toEqual([
      'shell:update_check',
    ]);
    expect(app.update.value?.progress).toBeNull();
  });

  it('a failed download resets progress and tells the user', async () => {
    fakeBridge({
      'shell:update_check': () => ({ version: '0.3.0', notes: null }),
      'shell:update_download': () => {
        throw 'network';
      },
    });
    await checkForUpdate();
    await installUpdate();
    expect(app.update.value?.progress).toBeNull();
    expect(app.toasts.value.map((n) => [n.kind, n.title])).toEqual([['error', 'Обновление не скачалось']]);
    expect(app.notices.value).toEqual([]);
  });
});

describe('leaving the running app', () => {
  const idle = { toggle: () => {}, stop: async () => {}, isActive: () => false, setOptions: () => {}, setGroups: () => {}, setNodes: () => {} };
  afterEach(() => installBoost(idle));

  // The tunnel belongs to this process: whatever ends or replaces it must take the
  // boost down (and write its history) before the native step that does so.
  it.each([
    { name: 'relaunching as administrator', leave: () => relaunchAsAdmin(), step: 'sys_relaunch_admin' },
    { name: 'signing out', leave: () => logout(), step: 'POST /v1/logout' },
    { name: 'installing an update', leave: () => checkForUpdate().then(installUpdate), step: 'shell:update_download' },
  ])('$name stops the boost first', async ({ leave, step }) => {
    const order: string[] = [];
    let active = true;
    const note = (what: string) => (step === what && order.push(what), null);
    fakeBridge({
      'shell:update_check': () => ({ version: '0.3.0', notes: null }),
      games_detect: () => [],
      sys_relaunch_admin: () => note('sys_relaunch_admin'),
      'shell:update_download': () => note('shell:update_download'),
      api_call: (a) => note(`${a.method} ${a.path}`),
    });
    await enterAsUser(USER, 'tok');
    installBoost({ ...idle, isActive: () => active, stop: async () => void ((active = false), order.push('stop')) });
    await leave();
    expect(order).toEqual(['stop', step]);
  });
});
