// Builds the app, runs the browser tests with the screenshot pass of the
// longest language, and prints the path of every PNG written.
import { spawnSync } from 'node:child_process';
import { readdirSync, rmSync } from 'node:fs';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const out = join(root, 'test-results', 'screenshots');
const bin = (name) => join(root, 'node_modules', '.bin', name);

rmSync(out, { recursive: true, force: true });
const build = spawnSync(bin('vite'), ['build', '--logLevel', 'warn'], { cwd: root, stdio: 'inherit' });
if (build.status !== 0) process.exit(1);
const run = spawnSync(bin('vitest'), ['run', '--config', 'vitest.browser.config.ts'], {
  cwd: root,
  stdio: 'inherit',
  env: { ...process.env, TK_SHOTS: '1', FORCE_COLOR: '0' },
});
let files = [];
try {
  files = readdirSync(out).filter((f) => f.endsWith('.png')).sort();
} catch {
  files = [];
}
console.log(`\n${files.length} screenshots:`);
for (const f of files) console.log(join(out, f));
process.exit(run.status ?? 1);
