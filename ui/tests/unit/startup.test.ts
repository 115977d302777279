import { describe, expect, it, vi } from 'vitest';
import { t } from '../../src/i18n';
import { startApp } from '../../src/store/startup';
import { app } from '../../src/store/state';
import type { Route } from '../../src/store/types';

// One start per file: what the start-up installs (bridge, rules, timers) stays installed.
describe('start-up', () => {
  it('reaches the shell before the dictionary arrives, and waits for the first screen before the word mark goes', async () => {
    localStorage.setItem('tk.lang', 'en');
    const sent: { cmd: string; closeText: string }[] = [];
    window.webkit = {
      messageHandlers: {
        tk: {
          postMessage: async ({ cmd }) => {
            sent.push({ cmd, closeText: t('Закрыть') });
            return { ok: null };
          },
        },
      },
    };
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
});
