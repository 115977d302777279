export type ApiErrorCode =
  | 'auth_canceled'
  | 'auth_failed'
  | 'already_linked'
  | 'last_provider'
  | 'invalid_nickname'
  | 'nickname_taken'
  | 'unauthorized'
  | 'network'
  | 'not_available'
  | 'invalid_invite';

export const API_ERROR_TEXTS: Readonly<Record<ApiErrorCode, string>> = {
  auth_canceled: 'Вход отменён',
  auth_failed: 'Не получилось войти. Попробуйте ещё раз',
  already_linked: 'Этот аккаунт уже привязан к другому профилю trelk',
  last_provider: 'Нельзя отвязать единственный способ входа',
  invalid_nickname: 'Никнейм: 3–16 символов, латиница, цифры и _',
  nickname_taken: 'Этот никнейм уже занят',
  unauthorized: 'Сессия истекла, войдите снова',
  network: 'Нет связи с сервером',
  not_available: 'Скоро появится',
  invalid_invite: 'Неверный код приглашения',
};

export const SYSTEM_ERROR = 'Системная ошибка';
export const UNEXPECTED_ERROR = 'Что-то пошло не так. Попробуйте ещё раз';
