import { API_ERROR_TEXTS, SYSTEM_ERROR, UNEXPECTED_ERROR, type ApiErrorCode } from '../catalog/errors';
import { t, tBackend } from '../i18n';
import { osText } from '../platform';
import { errorKind, errorText, invoke, NativeError, type ErrorKind } from './bridge';

/** A native command failure, its text already in the interface language. */
export class CommandError extends Error {
  override readonly name = 'CommandError';
  constructor(
    message: string,
    readonly kind: ErrorKind = 'other',
  ) {
    super(message);
  }
}

/**
 * Runs a native command. A native failure's text is the native side's own message
 * and is shown translated (an empty one leaves the caller's own fallback); any
 * other rejection is a fault we cannot explain to the user.
 */
export async function call<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch (e) {
    const native = e instanceof NativeError || typeof e === 'string';
    throw new CommandError(native ? tBackend(osText(errorText(e))) : t(SYSTEM_ERROR), errorKind(e));
  }
}

/** Runs a command whose failure only means "no value". */
export async function callOr<T>(cmd: string, args: Record<string, unknown>, fallback: T): Promise<T> {
  try {
    return await invoke<T>(cmd, args);
  } catch {
    return fallback;
  }
}

export class ApiError extends Error {
  override readonly name = 'ApiError';
  constructor(
    readonly code: ApiErrorCode,
    readonly field?: string,
  ) {
    super(t(API_ERROR_TEXTS[code]));
  }
}

const PASSED_THROUGH: ReadonlySet<string> = new Set<ApiErrorCode>([
  'auth_canceled',
  'auth_failed',
  'unauthorized',
  'invalid_nickname',
  'network',
  'nickname_taken',
  'already_linked',
  'last_provider',
  'not_available',
]);

const FIELD_OF: Partial<Record<ApiErrorCode, string>> = {
  invalid_nickname: 'nickname',
  nickname_taken: 'nickname',
};

/** Turns an `api_call` (or `oauth_login`) failure into our error code; its text is the cloud client's JSON. */
export function mapApiError(failure: unknown): ApiError {
  const payload = errorText(failure) || failure;
  let body: { error?: unknown; status?: unknown } = {};
  if (typeof payload === 'string') {
    try {
      const parsed: unknown = JSON.parse(payload);
      if (parsed && typeof parsed === 'object') body = parsed as typeof body;
    } catch {
      body = {};
    }
  } else if (payload && typeof payload === 'object') {
    body = payload as typeof body;
  }
  const { status, error } = body;
  if (status === 401) return new ApiError('unauthorized');
  if (status === 403 && error === 'auth_failed') return new ApiError('invalid_invite', 'code');
  if (typeof error === 'string' && PASSED_THROUGH.has(error)) {
    const code = error as ApiErrorCode;
    return new ApiError(code, FIELD_OF[code]);
  }
  return new ApiError('network');
}

export type Method = 'GET' | 'POST' | 'DELETE';

export async function apiCall<T = unknown>(method: Method, path: string, token: string | null, body: unknown = null): Promise<T> {
  try {
    return await invoke<T>('api_call', { method, path, token, body });
  } catch (e) {
    throw mapApiError(e);
  }
}

export interface ActionResult {
  ok: boolean;
  error?: string;
  fields?: Record<string, string>;
}

/** What a form shows for a failed screen action. */
export function failure(e: unknown): ActionResult {
  if (e instanceof ApiError) {
    return e.field ? { ok: false, fields: { [e.field]: e.message } } : { ok: false, error: e.message };
  }
  return { ok: false, error: t(UNEXPECTED_ERROR) };
}
