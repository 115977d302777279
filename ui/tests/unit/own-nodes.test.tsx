import { render } from 'preact';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { NativeError } from '../../src/native/bridge';
import { Login } from '../../src/screens/Login';
import { ServersScreen } from '../../src/screens/Servers';
import { Settings } from '../../src/screens/Settings';
import { Sidebar } from '../../src/components/Sidebar';
import { parseOwnNodes } from '../../src/store/own-nodes';
import { logout, restoreSession } from '../../src/store/session';
import { app, resetUserState } from '../../src/store/state';
import { KEYS } from '../../src/store/storage';
import { fakeBridge } from './fake-bridge';

const RECORD = {
  id: 'own-home',
  name: 'home',
  agent: 'https://203.0.113.7:8443',
  endpoint: '203.0.113.7:51820',
  publicKey: 'ZmFrZS1yZWxheS1wdWJsaWMta2V5LTMyLWJ5dGVzLi4=',
  sha256: 'a'.repeat(64),
};

const tick = (ms = 0) => new Promise((r) => setTimeout(r, ms));

let root: HTMLElement;
beforeEach(() => {
  localStorage.clear();
  resetUserState();
  root = document.createElement('div');
  document.body.append(root);
});
afterEach(() => {
  render(null, root);
  root.remove();
});

function type(el: HTMLTextAreaElement | HTMLInputElement, text: string) {
  el.value = text;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}

const button = (text: string) => [...root.querySelectorAll('button')].find((b) => b.textContent?.includes(text))!;

describe('own relays on the servers screen', () => {
  it('adds a node by its code: the native side reads it, the list and the profile keep it', async () => {
    const bridge = fakeBridge({ node_add_own: () => RECORD });
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    render(<ServersScreen />, root);
    expect(root.querySelector('[data-own-node-form]')).toBeNull();

    root.querySelector<HTMLButtonElement>('[data-add-own-node]')!.click();
    await tick();
    const field = root.querySelector<HTMLTextAreaElement>('[data-own-node-form] textarea')!;
    type(field, '  trelk-node:eyJ2IjoxfQ \n');
    await tick();
    root.querySelector<HTMLFormElement>('[data-own-node-form]')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await tick(10);

    expect(bridge.named('node_add_own').map((c) => c.args)).toEqual([{ code: 'trelk-node:eyJ2IjoxfQ' }]);
    const row = root.querySelector('[data-node="own-home"]')!;
    expect(row.textContent).toContain('свой');
    expect(row.textContent).toContain('home');
    expect(root.querySelector('[data-own-node-form]')).toBeNull();
    expect(app.nodes.value.map((n) => n.id)).toEqual(['fra-1', 'sto-1', 'own-home']);
    const stored = JSON.parse(localStorage.getItem(KEYS.profile('u1'))!);
    expect(stored.ownNodes).toEqual([{ id: 'own-home', name: 'home', agent: RECORD.agent, endpoint: RECORD.endpoint, publicKey: RECORD.publicKey }]);
    expect(parseOwnNodes(stored.ownNodes)[0]).toMatchObject({ id: 'own-home', code: 'home', agent: RECORD.agent, own: true, online: true });

    // Removing it asks the native side to forget its token and pin.
    root.querySelector<HTMLButtonElement>('[data-remove-own="own-home"]')!.click();
    await tick(10);
    expect(bridge.named('node_remove_own').map((c) => c.args)).toEqual([{ nodeId: 'own-home' }]);
    expect(root.querySelector('[data-node="own-home"]')).toBeNull();
    expect(JSON.parse(localStorage.getItem(KEYS.profile('u1'))!).ownNodes).toEqual([]);
  });

  it("shows the native reader's refusal on the field and adds nothing", async () => {
    fakeBridge({
      node_add_own: () => {
        throw new NativeError('Неверное поле «sha256» в коде узла', 'bad_input');
      },
    });
    app.user.value = { id: 'u1', nickname: 'P', createdAt: 0, accounts: [] };
    render(<ServersScreen />, root);
    root.querySelector<HTMLButtonElement>('[data-add-own-node]')!.click();
    await tick();
    type(root.querySelector<HTMLTextAreaElement>('[data-own-node-form] textarea')!, 'trelk-node:xyz');
    await tick();
    root.querySelector<HTMLFormElement>('[data-own-node-form]')!.dispatchEvent(new Event('submit', { cancelable: true }));
    await tick(10);
    expect(root.querySelector('[data-own-node-form] .form-error')?.textContent).toBe('Неверное поле «sha256» в коде узла');
    expect(app.nodes.value.some((n) => n.own)).toBe(false);
  });
});

describe('"Только свои узлы": in without an account', () => {
  it('skips the cloud, lists only own relays, hides the account parts and comes back after a restart', async () => {
    localStorage.setItem(KEYS.profile('own-only'), JSON.stringify({ onboarded: true, enabledGames: ['cs2'], ownNodes: [RECORD] }));
    const bridge = fakeBridge();
    render(<Login />, root);
    // The sign-in screen itself asks which providers are up; nothing after that.
    const asked = () => bridge.named('api_call').filter((c) => c.args.path !== '/v1/auth/providers');
    button('Только свои узлы').click();
    await tick(10);

    expect(app.ownOnly.value).toBe(true);
    expect(app.token.value).toBeNull();
    expect(app.nodes.value.map((n) => n.id)).toEqual(['own-home']);
    expect(app.route.value).toBe('main');
    expect(asked()).toEqual([]);
    expect(bridge.named('set_node_tokens')).toEqual([]);
    expect(JSON.parse(localStorage.getItem(KEYS.session)!)).toEqual({ ownOnly: true });

    render(<Sidebar />, root);
    expect(root.querySelector('[data-route="friends"]')).toBeNull();
    expect(root.querySelector('[data-route="servers"]')).not.toBeNull();
    render(<Settings />, root);
    expect(root.querySelector('[data-action="logout"]')).toBeNull();
    expect(root.querySelector('[data-action="sign-in"]')).not.toBeNull();

    // A restart re-enters the same way, still without asking the cloud.
    resetUserState();
    await restoreSession();
    expect(app.ownOnly.value).toBe(true);
    expect(app.nodes.value.map((n) => n.id)).toEqual(['own-home']);
    expect(asked()).toEqual([]);

    // "Войти в аккаунт" leaves for the sign-in screen; the cloud is not told.
    await logout();
    expect(app.route.value).toBe('login');
    expect(localStorage.getItem(KEYS.session)).toBeNull();
    expect(asked()).toEqual([]);
    expect(app.nodes.value.map((n) => n.id)).toEqual(['fra-1', 'sto-1']);
  });

  it('goes to the servers screen first when there is no relay yet', async () => {
    localStorage.setItem(KEYS.profile('own-only'), JSON.stringify({ onboarded: true, enabledGames: ['cs2'] }));
    fakeBridge();
    render(<Login />, root);
    button('Только свои узлы').click();
    await tick(10);
    expect(app.nodes.value).toEqual([]);
    expect(app.route.value).toBe('servers');
    render(<ServersScreen />, root);
    expect(root.textContent).toContain('Пока нет узлов: добавьте свой по коду с вашего сервера');
  });
});
