import type { Plugin } from 'vite';
import { TRANSLATED } from '../src/i18n/languages';
import { TABLE } from '../src/i18n/table';

const PREFIX = 'virtual:tk-dictionary/';

/**
 * `virtual:tk-dictionary/<language>`: each source text with its translation into
 * that one language, cut from the translation table at build time. An interface
 * in one language would otherwise fetch and parse all six columns before its
 * first screen. The table is part of the configuration here, so the dev server
 * restarts when it changes.
 */
export function dictionaries(): Plugin {
  return {
    name: 'tk-dictionaries',
    resolveId: (id) => (id.startsWith(PREFIX) ? `\0${id}` : undefined),
    load(id) {
      if (!id.startsWith(`\0${PREFIX}`)) return undefined;
      const col = TRANSLATED.indexOf(id.slice(PREFIX.length + 1) as (typeof TRANSLATED)[number]) + 1;
      if (col <= 0) this.error(`no translation column for ${id}`);
      return `export const ROWS = ${JSON.stringify(TABLE.filter((r) => r[col]).map((r) => [r[0], r[col]]))};`;
    },
  };
}
