import { afterEach, describe, expect, it } from 'vitest';
import { installBoost, type BoostControl } from '../../src/boost';
import { initLanguage, setDictionary, t } from '../../src/i18n';
import { NativeError } from '../../src/native/bridge';
import { call, CommandError } from '../../src/native/commands';
import { trayText } from '../../src/store/bridge-rules';
import { setSetting } from '../../src/store/settings';
import { app, resetUserState } from '../../src/store/state';
import { initialBoost } from '../../src/store/types';
import { fakeBridge } from './fake-bridge';

afterEach(() => {
  setDictionary('ru', null);
  resetUserState();
});

const store = (lang: string | null) => ({ getItem: (k: string) => (k === 'tk.lang' ? lang : null) });

describe('native command failures', () => {
  it.each([
    { name: 'a native message stays as written in Russian', lang: null, thrown: new NativeError('Нет доступа к этому узлу', 'node_refused'), want: 'Нет доступа к этому узлу', kind: 'node_refused' },
    { name: 'a bare string (older simulated failures) is the text', lang: null, thrown: 'Нет доступа к этому узлу', want: 'Нет доступа к этому узлу' },
    { name: 'a native message is translated', lang: 'en', thrown: new NativeError('Нет доступа к этому узлу', 'node_refused'), want: 'No access to this node', kind: 'node_refused' },
    { name: 'a filled-in native template is translated', lang: 'fr', thrown: new NativeError('Узел отказал (503)'), want: 'Le nœud a refusé (503)' },
    { name: 'an unknown native text passes through', lang: 'en', thrown: 'argument pid: expected integer', want: 'argument pid: expected integer' },
    { name: 'a failure that is not text is a system error', lang: 'en', thrown: { code: 5 }, want: 'System error' },
    { name: 'a fault in the page is a system error, never "Error: …"', lang: 'en', thrown: new TypeError('x is undefined'), want: 'System error' },
    // The caller shows its own fallback then.
    { name: 'an envelope error without text', lang: 'en', thrown: new NativeError('', 'busy'), want: '', kind: 'busy' },
    { name: 'the same in Russian', lang: null, thrown: undefined, want: 'Системная ошибка' },
  ])('$name', async ({ lang, thrown, want, kind }) => {
    await initLanguage(store(lang), 'ru-RU');
    fakeBridge({
      sys_pause: () => {
        throw thrown;
      },
    });
    const err = await call('sys_pause', { pid: 1 }).catch((e: unknown) => e);
    expect(err).toBeInstanceOf(CommandError);
    expect((err as Error).message).toBe(want);
    expect((err as CommandError).kind).toBe(kind ?? 'other');
  });
});

describe('language start-up', () => {
  it('loads the dictionary of the detected language, and none for Russian', async () => {
    expect(await initLanguage(store(null), 'de-DE')).toBe('en');
    expect(t('Настройки')).toBe('Settings');
    expect(trayText({ ...initialBoost(), phase: 'boosted', nodeId: 'fra-1' })).toBe('trelk — boosted via FRA-1');
    expect(await initLanguage(store('ja'), 'en-GB')).toBe('ja');
    expect(t('{0} мс', [7])).toBe('7 ms');
    expect(await initLanguage(store('xx'), 'uk-UA')).toBe('ru');
    expect(t('Настройки')).toBe('Настройки');
  });
});

describe('settings reach the boost controller', () => {
  function fakeBoost(active: boolean) {
    const log: string[] = [];
    const c: BoostControl = {
      toggle: () => log.push('toggle'),
      stop: async () => void log.push('stop'),
      isActive: () => active,
      setOptions: (o) => log.push(`options ${o.autoNode} ${o.preferredNode} ${o.dualPath}`),
      setGroups: (g) => log.push(`groups ${g.join(',')}`),
      setNodes: () => {},
    };
    installBoost(c);
    return log;
  }

  it('passes node options and traffic groups on', async () => {
    fakeBridge();
    const log = fakeBoost(false);
    app.selectedGame.value = 'cs2';
    await setSetting('autoNode', false);
    await setSetting('discordViaNode', false);
    await setSetting('overlayOpacity', 40);
    expect(log).toEqual(['options false fra-1 false', 'groups valve,discord', 'options false fra-1 false', 'groups valve']);
  });

  it('restarts a running boost when Discord routing changes', async () => {
    fakeBridge();
    const log = fakeBoost(true);
    await setSetting('discordViaNode', false);
    expect(log.filter((l) => l === 'stop' || l === 'toggle')).toEqual(['stop', 'toggle']);
  });
});
