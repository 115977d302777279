// Runs every UI test without a display: unit tests, a fresh build, then the
// browser tests against that build. JUnit files go to $TK_JUNIT_DIR when set.
import { spawnSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join, resolve } from 'node:path';

const root = resolve(import.meta.dirname, '..');
const junitDir = process.env.TK_JUNIT_DIR ? resolve(process.env.TK_JUNIT_DIR) : null;
if (junitDir) mkdirSync(junitDir, { recursive: true });

const bin = (name) => join(root, 'node_modules', '.bin', name);

function run(label, cmd, args) {
  console.log(`\n== ui: ${label} ==`);
  const r = spawnSync(cmd, args, { cwd: root, stdio: 'inherit', env: { ...process.env, FORCE_COLOR: '0' } });
  if (r.error) console.error(r.error);
  return r.status === 0;
}

function reporters(file) {
  return junitDir ? ['--reporter=default', '--reporter=junit', `--outputFile.junit=${join(junitDir, file)}`] : [];
}

const results = [];
results.push(['unit', run('unit tests', bin('vitest'), ['run', ...reporters('ui-unit.xml')])]);
const built = run('type check', bin('tsc'), ['--noEmit', '-p', '.']) && run('build', bin('vite'), ['build', '--logLevel', 'warn']);
results.push(['build', built]);
if (built) {
  results.push(['browser', run('browser tests', bin('vitest'), ['run', '--config', 'vitest.browser.config.ts', ...reporters('ui-browser.xml')])]);
}

const failed = results.filter(([, ok]) => !ok).map(([name]) => name);
console.log(failed.length ? `\nui: FAILED (${failed.join(', ')})` : '\nui: all passed');
process.exit(failed.length ? 1 : 0);
