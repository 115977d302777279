import { defineConfig } from 'vitest/config';
import { dictionaries } from './scripts/dictionaries.mjs';

export default defineConfig({
  plugins: [dictionaries()],
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
  },
});
