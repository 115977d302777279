// The WebView2 page shim (src/shell/webview2_bridge.js), run against a fake
// chrome.webview: the page must see the same handler contract as under WebKitGTK,
// a promise of the reply envelope that the page's bridge alone opens.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { createNativeBridge, errorKind, errorText, NativeError } from '../../src/native/bridge';

const source = readFileSync(resolve(import.meta.dirname, '../../../src/shell/webview2_bridge.js'), 'utf8');

type Listener = (event: { data: unknown }) => void;

function fakePage(origin = 'https://ui.trelk.example', topFrame = true) {
  const listeners: Listener[] = [];
  const posted: Array<{ id: number; cmd: unknown; args: unknown }> = [];
  const win: Record<string, any> = {
    chrome: {
      webview: {
        postMessage: (m: any) => posted.push(m),
        addEventListener: (type: string, fn: Listener) => type === 'message' && listeners.push(fn),
      },
    },
  };
  win.top = topFrame ? win : {};
  new Function('window', 'location', source)(win, { origin });
  const answer = (data: unknown) => listeners.forEach((fn) => fn({ data }));
  const tk = () => win.webkit?.messageHandlers?.tk;
  return { win, posted, answer, tk };
}

describe('WebView2 bridge shim', () => {
  it('sends {id, cmd, args} and resolves each call by its own id with the envelope, in any order', async () => {
    const page = fakePage();
    const first = page.tk().postMessage({ cmd: 'net_ping', args: { host: 'a' } });
    const second = page.tk().postMessage({ cmd: 'sys_is_admin' });
    expect(page.posted).toEqual([
      { id: 1, cmd: 'net_ping', args: { host: 'a' } },
      { id: 2, cmd: 'sys_is_admin', args: null },
    ]);
    page.answer({ id: 2, ok: true });
    page.answer({ id: 1, ok: { ms: 12 } });
    await expect(second).resolves.toEqual({ ok: true });
    await expect(first).resolves.toEqual({ ok: { ms: 12 } });
    // The page's one unwrapping place reads what the shim hands over.
    expect(page.tk().__tk_wrapped).toBeUndefined();
  });

  it('hands an error over with its kind, and ignores unknown or repeated ids', async () => {
    const page = fakePage();
    const bridge = createNativeBridge(page.tk(), {} as Window);
    const call = bridge.invoke('tunnel_connect', {});
    page.answer({ id: 99, ok: 1 });
    page.answer('not an object');
    page.answer(null);
    page.answer({ id: 1, error: 'Нужны права администратора', kind: 'not_permitted' });
    page.answer({ id: 1, ok: 'late' });
    const e = await call.catch((x: unknown) => x);
    expect([e instanceof NativeError, errorText(e), errorKind(e)]).toEqual([true, 'Нужны права администратора', 'not_permitted']);
    const other = bridge.invoke('x');
    page.answer({ id: 2 });
    await expect(other).resolves.toBeNull();
  });

  it('gives the handler only to the app origin in the top frame', () => {
    expect(fakePage('https://evil.example').tk()).toBeUndefined();
    expect(fakePage('https://ui.trelk.example', false).tk()).toBeUndefined();
    const page = fakePage();
    expect(() => {
      page.win.webkit = {};
    }).toThrow();
    expect(page.tk()).toBeDefined();
  });
});
