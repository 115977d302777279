import { defineConfig, type Plugin } from 'vite';
import { resolve } from 'node:path';
import { dictionaries } from './scripts/dictionaries.mjs';

// Relative asset paths: the desktop shell serves dist/ under app://ui/, and the
// browser tests serve it from a plain static server.
// The dev server's live reload needs a websocket the shipped policy forbids.
const devCsp: Plugin = {
  name: 'tk-dev-csp',
  apply: 'serve',
  transformIndexHtml: (html) => html.replace("connect-src 'self'", "connect-src 'self' ws://127.0.0.1:* ws://localhost:*"),
};

// Every engine the app runs in reads WOFF2, so the WOFF fallbacks that the font
// packages also list would only make the embedded bundle bigger.
const woff2Only: Plugin = {
  name: 'tk-woff2-only',
  apply: 'build',
  generateBundle(_options, bundle) {
    for (const [name, file] of Object.entries(bundle)) {
      if (name.endsWith('.woff')) delete bundle[name];
      else if (file.type === 'asset' && name.endsWith('.css') && typeof file.source === 'string') {
        file.source = file.source.replace(/,\s*url\([^)]*\.woff\)\s*format\(["']?woff["']?\)/g, '');
      }
    }
  },
};

export default defineConfig({
  base: './',
  plugins: [devCsp, woff2Only, dictionaries()],
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    target: 'es2022',
    assetsInlineLimit: 0,
    rollupOptions: {
      input: {
        index: resolve(import.meta.dirname, 'index.html'),
        overlay: resolve(import.meta.dirname, 'overlay.html'),
      },
    },
  },
  server: { host: '127.0.0.1' },
  preview: { host: '127.0.0.1' },
});
