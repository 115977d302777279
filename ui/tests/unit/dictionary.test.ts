import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { API_ERROR_TEXTS } from '../../src/catalog/errors';
import { GAMES } from '../../src/catalog/games';
import { NODES } from '../../src/catalog/nodes';
import { PROVIDERS } from '../../src/catalog/providers';
import { initLanguage, setDictionary, t } from '../../src/i18n';
import { BACKEND_TEMPLATES } from '../../src/i18n/backend';
import { TRANSLATED } from '../../src/i18n/languages';
import { TABLE } from '../../src/i18n/table';

const SRC = resolve(import.meta.dirname, '../../src');
const CYRILLIC = /[А-Яа-яЁё]/;

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) return name === 'table' ? [] : files(p);
    return /\.(ts|tsx)$/.test(name) && !p.endsWith(join('i18n', 'table.ts')) ? [p] : [];
  });
}

function unescape(s: string): string {
  return s.replace(/\\(['"`\\])/g, '$1').replace(/\\n/g, '\n');
}

/**
 * Every Russian string literal in the source counts as a text to translate,
 * except the search aliases of the game catalogue and lines marked
 * "i18n-ignore". Russian text written straight into JSX is an error of its own.
 */
function sourceTexts(): { texts: Map<string, string>; rawJsx: string[] } {
  const texts = new Map<string, string>();
  const rawJsx: string[] = [];
  for (const file of files(SRC)) {
    const rel = relative(SRC, file);
    readFileSync(file, 'utf8')
      .split('\n')
      .forEach((line, i) => {
        if (!CYRILLIC.test(line) || line.includes('i18n-ignore') || /\baliases:/.test(line) || /^\s*(\/\/|\*|\/\*)/.test(line)) return;
        const code = line.replace(/\/\/.*$/, '');
        // Quoted literals anywhere (also inside a template's expressions), and
        // templates that are plain text; a composed template is not a text.
        const found = [
          ...[...code.matchAll(/'((?:\\.|[^'\\])*)'|"((?:\\.|[^"\\])*)"/g)].map((m) => m[1] ?? m[2]),
          ...[...code.matchAll(/`((?:\\.|[^`\\])*)`/g)].map((m) => m[1]).filter((x) => !x.includes('${')),
        ];
        for (const raw of found) {
          const s = unescape(raw);
          if (CYRILLIC.test(s) && !texts.has(s)) texts.set(s, `${rel}:${i + 1}`);
        }
        const stripped = code.replace(/'(?:\\.|[^'\\])*'|"(?:\\.|[^"\\])*"|`(?:\\.|[^`\\])*`/g, '');
        if (/>[^<>{}]*[А-Яа-яЁё][^<>{}]*</.test(stripped)) rawJsx.push(`${rel}:${i + 1}`);
      });
  }
  return { texts, rawJsx };
}

/** Texts that reach `t` from data rather than from literals at the call. */
function catalogueTexts(): string[] {
  return [
    ...GAMES.flatMap((g) => [g.name, g.genre, ...g.regions.map((r) => r.title)]),
    ...NODES.map((n) => n.city),
    ...PROVIDERS.map((p) => p.title),
    ...Object.values(API_ERROR_TEXTS),
    ...BACKEND_TEMPLATES,
  ].filter((s) => CYRILLIC.test(s));
}

const placeholders = (s: string) => [...s.matchAll(/\{[A-Za-z0-9_]+\}/g)].map((m) => m[0]).sort();

describe('translation dictionaries', () => {
  const { texts, rawJsx } = sourceTexts();
  const needed = new Map(texts);
  for (const s of catalogueTexts()) if (!needed.has(s)) needed.set(s, 'catalogue');

  it('has no Russian text written straight into JSX', () => {
    expect(rawJsx).toEqual([]);
  });

  it.each(TRANSLATED.map((id, i) => ({ id, col: i + 1 })))('$id covers every source text', ({ col }) => {
    const have = new Map(TABLE.map((row) => [row[0], row[col]]));
    const missing = [...needed].filter(([s]) => !have.get(s)).map(([s, where]) => `${where}: ${JSON.stringify(s)}`);
    expect(missing).toEqual([]);
  });

  it.each(TRANSLATED.map((id, i) => ({ id, col: i + 1 })))('$id loads its own column of the table, and only that', async ({ id, col }) => {
    expect(await initLanguage({ getItem: () => id })).toBe(id);
    const wrong = TABLE.filter((row) => t(row[0]) !== (row[col] || row[0])).map((row) => row[0]);
    setDictionary('ru', null);
    expect(wrong).toEqual([]);
  });

  it('keeps placeholders, leaves no Russian behind and lists each source once', () => {
    const problems: string[] = [];
    const seen = new Set<string>();
    for (const row of TABLE) {
      if (seen.has(row[0])) problems.push(`duplicate: ${row[0]}`);
      seen.add(row[0]);
      if (row.length !== TRANSLATED.length + 1) problems.push(`columns: ${row[0]}`);
      TRANSLATED.forEach((id, i) => {
        const tr = row[i + 1] ?? '';
        if (JSON.stringify(placeholders(tr)) !== JSON.stringify(placeholders(row[0]))) problems.push(`${id} placeholders: ${row[0]}`);
        if (CYRILLIC.test(tr)) problems.push(`${id} still Russian: ${row[0]}`);
      });
    }
    expect(problems).toEqual([]);
  });
});
