export type LangId = 'ru' | 'en' | 'es' | 'pl' | 'nl' | 'fr' | 'ja';

export interface Language {
  id: LangId;
  name: string;
  locale: string;
}

export const LANGUAGES: readonly Language[] = [
  { id: 'ru', name: 'Русский', locale: 'ru-RU' },
  { id: 'en', name: 'English', locale: 'en-GB' },
  { id: 'es', name: 'Español', locale: 'es-ES' },
  { id: 'pl', name: 'Polski', locale: 'pl-PL' },
  { id: 'nl', name: 'Nederlands', locale: 'nl-NL' },
  { id: 'fr', name: 'Français', locale: 'fr-FR' },
  { id: 'ja', name: '日本語', locale: 'ja-JP' },
];

/** Dictionary columns of the translation table, in order. */
export const TRANSLATED: readonly LangId[] = ['en', 'es', 'pl', 'nl', 'fr', 'ja'];

export const LANG_KEY = 'tk.lang';

const RUSSIAN_SPEAKING = new Set(['uk', 'be', 'kk']);

export function isSupported(id: unknown): id is LangId {
  return typeof id === 'string' && LANGUAGES.some((l) => l.id === id);
}

/**
 * Picks the interface language: a supported stored choice wins; otherwise the
 * browser's preferred language, where Ukrainian, Belarusian and Kazakh users
 * get Russian and anything unsupported gets English.
 */
export function detectLanguage(stored: string | null, browser: string | undefined): LangId {
  if (isSupported(stored)) return stored;
  const two = (browser ?? '').slice(0, 2).toLowerCase();
  if (RUSSIAN_SPEAKING.has(two)) return 'ru';
  if (isSupported(two)) return two;
  return 'en';
}

export function localeOf(id: LangId): string {
  return LANGUAGES.find((l) => l.id === id)?.locale ?? 'ru-RU';
}
