// `virtual:tk-dictionary/<language>`: each source text with its translation into
// that one language, cut from the translation table at build time. An interface
// in one language would otherwise fetch and parse all six columns before its
// first screen. Plain JavaScript, so the Vite and Vitest configurations can load
// it as it is.
import { readdirSync } from 'node:fs';
import { resolve } from 'node:path';
import { runnerImport } from 'vite';

const PREFIX = 'virtual:tk-dictionary/';
const I18N = resolve(import.meta.dirname, '../src/i18n');

/** @returns {import('vite').Plugin} */
export function dictionaries() {
  // The table is read once per build (and again after it changes in watch mode).
  /** @type {Promise<[any, any]> | null} */
  let table = null;
  const read = (/** @type {string} */ file) =>
    runnerImport(resolve(I18N, file), { configFile: false, logLevel: 'silent' }).then((r) => r.module);
  return {
    name: 'tk-dictionaries',
    resolveId: (id) => (id.startsWith(PREFIX) ? `\0${id}` : undefined),
    async load(id) {
      if (!id.startsWith(`\0${PREFIX}`)) return undefined;
      table ??= Promise.all([read('table.ts'), read('languages.ts')]);
      const [{ TABLE }, { TRANSLATED }] = await table;
      const col = TRANSLATED.indexOf(id.slice(PREFIX.length + 1)) + 1;
      if (col <= 0) this.error(`no translation column for ${id}`);
      for (const f of readdirSync(resolve(I18N, 'table'))) this.addWatchFile(resolve(I18N, 'table', f));
      const rows = TABLE.filter((/** @type {string[]} */ r) => r[col]).map((/** @type {string[]} */ r) => [r[0], r[col]]);
      return `export const ROWS = ${JSON.stringify(rows)};`;
    },
    watchChange(id) {
      if (id.startsWith(I18N)) table = null;
    },
  };
}
