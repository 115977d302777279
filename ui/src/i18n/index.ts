import { BACKEND_TEMPLATES } from './backend';
import { detectLanguage, LANG_KEY, localeOf, TRANSLATED, type LangId } from './languages';

export * from './languages';

export type Params = Record<string | number, string | number | null | undefined>;
export type Dictionary = ReadonlyMap<string, string>;

let current: LangId = 'ru';
let dict: Dictionary | null = null;

/** Replaces `{name}` placeholders that have a value; others stay as written. */
export function fill(text: string, params?: Params | readonly (string | number)[]): string {
  if (!params) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) => {
    const v = (params as Record<string, unknown>)[name];
    return v === undefined || v === null ? whole : String(v);
  });
}

/** Translates a Russian source text into the interface language. */
export function t(source: string, params?: Params | readonly (string | number)[]): string {
  const hit = dict?.get(source);
  return fill(hit ?? source, params);
}

/** Marks a source text for translation where it is stored rather than shown. */
export function msg(source: string): string {
  return source;
}

export function lang(): LangId {
  return current;
}

export function locale(): string {
  return localeOf(current);
}

/** Installs a language with its dictionary (null for Russian). */
export function setDictionary(id: LangId, d: Dictionary | null): void {
  current = id;
  dict = id === 'ru' ? null : d;
}

export function dictionaryFor(id: LangId, rows: readonly (readonly string[])[]): Dictionary {
  const col = TRANSLATED.indexOf(id) + 1;
  const m = new Map<string, string>();
  if (col <= 0) return m;
  for (const row of rows) if (row[col]) m.set(row[0], row[col]);
  return m;
}

// Each a chunk of its own with one column of the table, so a language fetches only its texts.
const DICTIONARIES: Record<Exclude<LangId, 'ru'>, () => Promise<{ ROWS: readonly (readonly [string, string])[] }>> = {
  en: () => import('virtual:tk-dictionary/en'),
  es: () => import('virtual:tk-dictionary/es'),
  pl: () => import('virtual:tk-dictionary/pl'),
  nl: () => import('virtual:tk-dictionary/nl'),
  fr: () => import('virtual:tk-dictionary/fr'),
  ja: () => import('virtual:tk-dictionary/ja'),
};

/**
 * Loads the language chosen by `tk.lang` or the browser. Russian needs no
 * dictionary, so its users never download one.
 */
export async function initLanguage(storage: Pick<Storage, 'getItem'> | null, browserLang?: string): Promise<LangId> {
  let stored: string | null = null;
  try {
    stored = storage?.getItem(LANG_KEY) ?? null;
  } catch {
    stored = null;
  }
  const id = detectLanguage(stored, browserLang);
  if (id === 'ru') {
    setDictionary('ru', null);
  } else {
    const { ROWS } = await DICTIONARIES[id]();
    setDictionary(id, new Map(ROWS));
  }
  return id;
}

const templateCache: { re: RegExp; source: string; names: string[] }[] = [];

function templates() {
  if (templateCache.length === 0) {
    for (const source of BACKEND_TEMPLATES) {
      if (!/\{\d+\}/.test(source)) continue;
      const names: string[] = [];
      const pattern = source
        .split(/(\{\d+\})/)
        .map((part) => {
          const m = /^\{(\d+)\}$/.exec(part);
          if (m) {
            names.push(m[1]);
            return '(.+?)';
          }
          return part.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
        })
        .join('');
      templateCache.push({ re: new RegExp(`^${pattern}$`), source, names });
    }
  }
  return templateCache;
}

/**
 * Translates a message produced by the native side. Those arrive already
 * filled in ("Не удалось добавить маршрут 1.2.3.0/24 (код 5)"), so besides the
 * exact lookup they are matched against the known templates and refilled.
 */
export function tBackend(text: string): string {
  if (current === 'ru' || !dict) return text;
  const exact = dict.get(text);
  if (exact) return exact;
  for (const { re, source, names } of templates()) {
    const m = re.exec(text);
    if (!m) continue;
    const params: Record<string, string> = {};
    names.forEach((n, i) => (params[n] = m[i + 1]));
    return t(source, params);
  }
  return text;
}
