import { describe, expect, it } from 'vitest';
import { NativeError } from '../../src/native/bridge';
import { failure, mapApiError } from '../../src/native/commands';

describe('api_call failure mapping', () => {
  it.each([
    { name: '401 wins over any error', payload: '{"error":"invalid_nickname","status":401}', code: 'unauthorized', field: undefined },
    { name: '403 auth_failed is a bad invite code', payload: '{"error":"auth_failed","message":"","status":403}', code: 'invalid_invite', field: 'code' },
    { name: 'auth_failed without 403', payload: '{"error":"auth_failed","status":400}', code: 'auth_failed', field: undefined },
    { name: 'cancelled sign-in', payload: '{"error":"auth_canceled","status":0}', code: 'auth_canceled', field: undefined },
    { name: 'invalid nickname goes to its field', payload: '{"error":"invalid_nickname","status":400}', code: 'invalid_nickname', field: 'nickname' },
    { name: 'taken nickname goes to its field', payload: '{"error":"nickname_taken","status":409}', code: 'nickname_taken', field: 'nickname' },
    { name: 'no answer', payload: '{"error":"network","message":"","status":0}', code: 'network', field: undefined },
    { name: 'an unknown server error', payload: '{"error":"boom","status":500}', code: 'network', field: undefined },
    { name: 'text that is not JSON', payload: 'Системная ошибка', code: 'network', field: undefined },
    { name: 'not a string at all', payload: 42, code: 'network', field: undefined },
    { name: 'the bridge rejection carrying the JSON text', payload: new NativeError('{"error":"nickname_taken","status":409}'), code: 'nickname_taken', field: 'nickname' },
  ])('$name', ({ payload, code, field }) => {
    const e = mapApiError(payload);
    expect(e.code).toBe(code);
    expect(e.field).toBe(field);
  });

  it('carries the code text and becomes form errors', () => {
    expect(mapApiError('{"status":401}').message).toBe('Сессия истекла, войдите снова');
    expect(failure(mapApiError('{"error":"auth_failed","status":403}'))).toEqual({ ok: false, fields: { code: 'Неверный код приглашения' } });
    expect(failure(mapApiError('{"status":0}'))).toEqual({ ok: false, error: 'Нет связи с сервером' });
    expect(failure(new TypeError('x'))).toEqual({ ok: false, error: 'Что-то пошло не так. Попробуйте ещё раз' });
  });
});
