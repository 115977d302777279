import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Route, User } from '../../src/store/types';

const USER: User = { id: 'u1', nickname: 'Player_1', createdAt: 0, accounts: [{ provider: 'steam', displayName: 'P', linkedAt: 0 }] };

/** A shell that answers every command at once; `closeText` is how the page said "Закрыть" when the command left. */
function installShell(replies: Record<string, (args: Record<string, unknown>) => unknown>, t: (s: string) => string) {
  const sent: { cmd: string; closeText: string }[] = [];
  window.webkit = {
    messageHandlers: {
      tk: {
        postMessage: async ({ cmd, args }) => {
          sent.push({ cmd, closeText: t('Закрыть') });
          return { ok: replies[cmd]?.(args) ?? null };
        },
      },
    },
  };
  return sent;
}

// What a start installs (bridge, rules, timers) stays installed: each case starts fresh modules.
async function fresh() {
  vi.resetModules();
  const [{ startApp }, { app }, { t }, { sessionHooks }] = await Promise.all([
    import('../../src/store/startup'),
    import('../../src/store/state'),
    import('../../src/i18n'),
    import('../../src/store/session'),
  ]);
  return { startApp, app, t, sessionHooks };
}

afterEach(() => {
  delete window.webkit;
  localStorage.clear();
});

describe('start-up', () => {
  it('reaches the shell before the dictionary arrives, and waits for the first screen before the word mark goes', async () => {
    const { startApp, app, t } = await fresh();
    localStorage.setItem('tk.lang', 'en');
    const sent = installShell({}, t);
    const asked: Route[] = [];
    let arrive!: () => void;
    const screenCode = new Promise<void>((resolve) => (arrive = resolve));
    const started = startApp({
      loadScreen: (route) => {
        asked.push(route);
        return screenCode;
      },
    });

    await vi.waitFor(() => expect(asked).toEqual(['login', 'login']));
    // The leftover tunnel is dropped first, while the page still has no English texts.
    expect(sent[0]).toEqual({ cmd: 'tunnel_disconnect', closeText: 'Закрыть' });
    expect(app.ready.value).toBe(false);

    arrive();
    await started;
    expect(app.ready.value).toBe(true);
    expect(document.documentElement.lang).toBe('en');
    expect(t('Закрыть')).toBe('Close');
  });

  it('restores a stored session only once the session hooks are in, and opens on the main screen', async () => {
    const { startApp, app, t, sessionHooks } = await fresh();
    localStorage.setItem('tk.session', JSON.stringify({ token: 'tok' }));
    installShell({ api_call: (args) => (args.path === '/v1/me' ? USER : { nodes: [] }), games_detect: () => [] }, t);
    const asked: Route[] = [];
    let watched = false;
    await startApp({
      loadScreen: async (route) => void asked.push(route),
      // Slower than the whole restore: the session must still find the hooks in place.
      sessionHooks: () =>
        new Promise((resolve) =>
          setTimeout(() => {
            const enter = sessionHooks.onEnter;
            sessionHooks.onEnter = () => {
              enter();
              watched = true;
            };
            resolve();
          }, 30),
        ),
    });

    expect(app.user.value?.id).toBe('u1');
    expect(watched).toBe(true);
    expect(asked).toEqual(['main', 'main']);
  });
});
