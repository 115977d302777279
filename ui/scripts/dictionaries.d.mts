import type { Plugin } from 'vite';

/** One chunk per language with that column of the translation table. */
export function dictionaries(): Plugin;
