import { describe, expect, it } from 'vitest';
import { createNativeBridge, errorKind, errorText, NativeError } from '../../src/native/bridge';

// A WebKit handler as the shell gives it: every reply is the envelope.
function handler(reply: unknown) {
  const posted: unknown[] = [];
  const h = {
    postMessage: (m: { cmd: string; args: Record<string, unknown> }) => {
      posted.push(m);
      return Promise.resolve(reply);
    },
  };
  return { bridge: createNativeBridge(h, {} as Window), posted };
}

describe('native bridge', () => {
  it('resolves with the value inside the envelope, whatever the value holds', async () => {
    const { bridge, posted } = handler({ ok: { nickname: 'Ник', ok: 1, error: 'не ошибка' } });
    await expect(bridge.invoke('api_call', { path: '/v1/me' })).resolves.toEqual({ nickname: 'Ник', ok: 1, error: 'не ошибка' });
    expect(posted).toEqual([{ cmd: 'api_call', args: { path: '/v1/me' } }]);
    await expect(handler({ ok: null }).bridge.invoke('tunnel_disconnect')).resolves.toBeNull();
    await expect(handler({}).bridge.invoke('x')).resolves.toBeNull();
  });

  it.each([
    { name: 'a known kind', reply: { error: 'Не найден wireguard.dll — переустановите приложение', kind: 'driver_missing' }, text: 'Не найден wireguard.dll — переустановите приложение', kind: 'driver_missing' },
    { name: 'no kind (an older shell)', reply: { error: 'Нужны права администратора' }, text: 'Нужны права администратора', kind: 'other' },
    { name: 'a kind this page does not know', reply: { error: 'Узел не отвечает', kind: 'cosmic_rays' }, text: 'Узел не отвечает', kind: 'other' },
    { name: 'an error that is not text', reply: { error: { code: 5 }, kind: 'busy' }, text: '', kind: 'busy' },
  ])('rejects an error envelope with its text and kind: $name', async ({ reply, text, kind }) => {
    const e = await handler(reply)
      .bridge.invoke('tunnel_connect')
      .catch((x: unknown) => x);
    expect(e).toBeInstanceOf(NativeError);
    expect([errorText(e), errorKind(e)]).toEqual([text, kind]);
  });

  it('reads text and kind from anything a caller may catch', () => {
    expect([errorText('Нет подключения'), errorKind('Нет подключения')]).toEqual(['Нет подключения', 'other']);
    expect([errorText(new TypeError('x is undefined')), errorKind(new TypeError('x'))]).toEqual(['', 'other']);
    expect([errorText(undefined), errorText({ error: 'x' })]).toEqual(['', '']);
  });
});
