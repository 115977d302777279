// Prints the built bundle size per page (gzipped JS and CSS, fonts excluded)
// and the time to first render of index.html in headless Chromium.
// Usage: npm run bench   (builds first when dist/ is missing)
import { spawnSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { gzipSync } from 'node:zlib';
import { DIST, hasChromium, launch, serveDist } from '../tests/browser/harness.mjs';

const BUDGET_JS_KB = 150;
const RUNS = Number(process.env.TK_BENCH_RUNS ?? 7);

if (!existsSync(join(DIST, 'index.html'))) {
  const r = spawnSync(join(DIST, '..', 'node_modules', '.bin', 'vite'), ['build', '--logLevel', 'warn'], { stdio: 'inherit' });
  if (r.status !== 0) process.exit(1);
}

const gz = (file) => gzipSync(readFileSync(join(DIST, file)), { level: 9 }).length;
const kb = (n) => (n / 1024).toFixed(1).padStart(7);

/** Files a page loads before it can render: its entry, preloaded chunks and styles. */
function pageAssets(html) {
  const text = readFileSync(join(DIST, html), 'utf8');
  const refs = [...text.matchAll(/(?:src|href)="\.\/([^"]+)"/g)].map((m) => m[1]);
  const js = new Set(refs.filter((f) => f.endsWith('.js')));
  // Follow static imports so shared chunks count for every page that needs them.
  const queue = [...js];
  while (queue.length) {
    const f = queue.pop();
    const code = readFileSync(join(DIST, f), 'utf8');
    for (const m of code.matchAll(/(?:^|[;}\s])import\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) {
      const dep = join(f, '..', m[1]).replace(/\\/g, '/');
      if (!js.has(dep)) {
        js.add(dep);
        queue.push(dep);
      }
    }
  }
  const css = refs.filter((f) => f.endsWith('.css'));
  return { js: [...js], css };
}

function lazyChunks(loaded) {
  const all = spawnSync('find', ['assets', '-name', '*.js'], { cwd: DIST, encoding: 'utf8' }).stdout.trim().split('\n');
  return all.filter((f) => !loaded.has(f));
}

console.log('bundle size, gzip -9 (fonts excluded)');
const loaded = new Set();
let mainJs = 0;
for (const page of ['index.html', 'overlay.html']) {
  const { js, css } = pageAssets(page);
  js.forEach((f) => loaded.add(f));
  const jsBytes = js.reduce((s, f) => s + gz(f), 0);
  const cssBytes = css.reduce((s, f) => s + gz(f), 0);
  if (page === 'index.html') mainJs = jsBytes;
  console.log(`  ${page.padEnd(13)} JS ${kb(jsBytes)} KB in ${js.length} files   CSS ${kb(cssBytes)} KB`);
}
for (const f of lazyChunks(loaded)) console.log(`  lazy ${f.replace('assets/', '').padEnd(28)} JS ${kb(gz(f))} KB`);
console.log(`  main page JS budget ${BUDGET_JS_KB} KB: ${mainJs / 1024 <= BUDGET_JS_KB ? 'within' : 'OVER'}`);

if (!hasChromium) {
  console.log('time to first render: skipped (no /usr/bin/chromium)');
  process.exit(0);
}

const server = await serveDist();
const chrome = await launch();
const samples = { wordmark: [], screen: [], fcp: [] };
try {
  for (let i = 0; i < RUNS; i++) {
    const page = await chrome.context.newPage();
    await page.addInitScript(() => {
      const marks = (window.__tkMarks = {});
      new MutationObserver(() => {
        if (!marks.wordmark && document.querySelector('.wordmark')) marks.wordmark = performance.now();
        if (!marks.screen && document.querySelector('.login, [data-screen]')) marks.screen = performance.now();
      }).observe(document, { childList: true, subtree: true });
      new PerformanceObserver((l) => {
        for (const e of l.getEntries()) if (e.name === 'first-contentful-paint') marks.fcp = e.startTime;
      }).observe({ type: 'paint', buffered: true });
    });
    await page.goto(`${server.url}/index.html`);
    await page.waitForSelector('.login, [data-screen]');
    await page.waitForTimeout(100);
    const m = await page.evaluate(() => window.__tkMarks);
    for (const k of Object.keys(samples)) if (typeof m[k] === 'number') samples[k].push(m[k]);
    await page.evaluate(() => localStorage.clear());
    await page.close();
  }
} finally {
  await chrome.close();
  await server.close();
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
console.log(`time to first render of index.html, median of ${RUNS} cold loads (ms from navigation start)`);
console.log(`  word mark drawn          ${median(samples.wordmark).toFixed(1)}`);
console.log(`  first contentful paint   ${median(samples.fcp).toFixed(1)}`);
console.log(`  sign-in screen ready     ${median(samples.screen).toFixed(1)}`);

// The optimisation screen with 40 program groups and 14 network rows: how much
// of the list one 2-second refresh touches, and its script time against a
// refresh that changes nothing (the same page, readings held still).
async function optimizeRefresh(still) {
  const srv = await serveDist();
  const browser = await launch();
  try {
    const page = browser.context.pages()[0] ?? (await browser.context.newPage());
    await page.addInitScript((s) => localStorage.setItem('tk.sim', JSON.stringify(s)), { many: true, still });
    await page.goto(`${srv.url}/index.html`);
    await page.click('[data-provider=discord]');
    await page.locator('[data-screen=main]').waitFor();
    await page.click('[data-route=optimize]');
    await page.locator('.proc-list .proc-row').first().waitFor();
    await page.waitForTimeout(4500);
    const cdp = await browser.context.newCDPSession(page);
    await cdp.send('Performance.enable');
    const scriptTime = async () => (await cdp.send('Performance.getMetrics')).metrics.find((m) => m.name === 'ScriptDuration').value;
    await page.evaluate(() => {
      const list = document.querySelector('.resources-card .tab-body');
      window.__tkTouched = new Set();
      new MutationObserver((records) => {
        for (const r of records) {
          window.__tkTouched.add(r.target);
          r.addedNodes.forEach((n) => window.__tkTouched.add(n));
        }
      }).observe(list, { subtree: true, childList: true, characterData: true, attributes: true });
    });
    const REFRESHES = 5;
    const before = await scriptTime();
    await page.waitForTimeout(REFRESHES * 2000);
    const spent = (await scriptTime()) - before;
    const { touched, nodes, rows } = await page.evaluate(() => {
      const list = document.querySelector('.resources-card .proc-list');
      const walker = document.createTreeWalker(list, NodeFilter.SHOW_ALL);
      let n = 0;
      while (walker.nextNode()) n++;
      return { touched: window.__tkTouched.size, nodes: n, rows: list.querySelectorAll('.proc-row').length };
    });
    return { perRefreshMs: (spent * 1000) / REFRESHES, touchedPerRefresh: touched / REFRESHES, nodes, rows };
  } finally {
    await browser.close();
    await srv.close();
  }
}

const moving = await optimizeRefresh(false);
const idle = await optimizeRefresh(true);
console.log('optimisation screen, 40 groups and 14 network rows, 2 s refresh (5 refreshes each)');
console.log(`  DOM nodes changed per refresh / nodes in the list   ${moving.touchedPerRefresh.toFixed(1)} / ${moving.nodes} (${moving.rows} rows)`);
console.log(`  script time per refresh, changing / unchanged       ${moving.perRefreshMs.toFixed(2)} ms / ${idle.perRefreshMs.toFixed(2)} ms (×${(moving.perRefreshMs / Math.max(idle.perRefreshMs, 0.01)).toFixed(1)})`);
