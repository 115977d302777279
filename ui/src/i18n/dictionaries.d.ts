/** One language's column of the translation table (see scripts/dictionaries.ts). */
declare module 'virtual:tk-dictionary/*' {
  export const ROWS: readonly (readonly [string, string])[];
}
