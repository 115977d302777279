import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ARTEFACTS, CHROMIUM, hasChromium, launch, serveDist } from './harness.mjs';

if (!hasChromium) console.warn(`SKIPPED browser tests: ${CHROMIUM} is missing (apt-get install chromium)`);

describe.skipIf(!hasChromium)('simulated app in Chromium', () => {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let chrome: { context: BrowserContext; close: () => Promise<void> };
  let page: Page;
  const errors: string[] = [];

  const shot = (name: string) => page.screenshot({ path: join(ARTEFACTS, `${name}.png`) });

  beforeAll(async () => {
    mkdirSync(ARTEFACTS, { recursive: true });
    server = await serveDist();
    chrome = await launch({ locale: 'ru-RU' });
    page = chrome.context.pages()[0] ?? (await chrome.context.newPage());
    page.on('pageerror', (e) => errors.push(e.message));
    // A content security policy violation shows up only as a console error.
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    // Nothing may leave loopback.
    await chrome.context.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, (r) => (errors.push(`blocked ${r.request().url()}`), r.abort()));
  });

  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it('starts on the sign-in screen in Russian', async () => {
    await page.goto(`${server.url}/index.html`);
    await page.getByRole('heading', { name: 'Вход в trelk' }).waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('ru');
    expect(await page.title()).toBe('trelk');
    await shot('01-login');
  });

  it('signs in with a demo provider and detects lol and val on first run', async () => {
    await page.click('[data-provider=discord]');
    await page.locator('[data-screen=main]').waitFor();
    await expect.poll(() => page.locator('.my-games [data-game]').evaluateAll((els) => els.map((e) => e.getAttribute('data-game')))).toEqual(['lol', 'val']);
    await expect.poll(() => page.evaluate(() => JSON.parse(localStorage.getItem('tk.session') ?? 'null')?.token ?? null)).toMatch(/^tks_/);
    await expect.poll(() => page.locator('.user-nick').textContent()).toBe('nightowl');
    await shot('02-main');
  });

  it('visits every screen inside the layout', async () => {
    for (const route of ['servers', 'friends', 'optimize', 'history', 'settings', 'main']) {
      await page.click(`[data-route=${route}]`);
      await page.locator(`[data-screen=${route}]`).waitFor();
      expect(await page.locator('.sidebar').isVisible()).toBe(true);
      await shot(`03-${route}`);
    }
  });

  it('opens the game library, searches and adds a game', async () => {
    await page.click('.side-head [aria-label="Добавить игру"]');
    await page.getByPlaceholder('Найти игру', { exact: false }).fill('тарков');
    await expect.poll(() => page.locator('.lib-item').count()).toBe(1);
    await shot('04-library');
    await page.locator('.lib-item[data-game=tarkov] button').click();
    await expect.poll(() => page.locator('.my-games [data-game]').count()).toBe(3);
    expect(await page.locator('.game-head h1').textContent()).toBe('Escape from Tarkov');
  });

  it('shows the status chip, tray text and inline pill for a boosted phase', async () => {
    await page.keyboard.press('Control+Shift+D');
    await page.locator('[data-dev=phase]').selectOption('boosted');
    await page.locator('.chip.status[data-phase=boosted]').waitFor();
    await page.locator('.inline-pill .pill').waitFor();
    expect(await page.locator('.devpanel').textContent()).toContain('trelk — ускорено через FRA-1');
    await shot('05-boosted-dev');
    await page.locator('[data-dev=phase]').selectOption('idle');
    await page.keyboard.press('Control+Shift+D');
    expect(await page.locator('.inline-pill').count()).toBe(0);
  });

  it('mirrors the pill to overlay.html, right-aligned for a right corner', async () => {
    const overlay = await chrome.context.newPage();
    overlay.on('console', (m) => m.type() === 'error' && errors.push(`overlay: ${m.text()}`));
    await overlay.setViewportSize({ width: 280, height: 48 });
    await overlay.goto(`${server.url}/overlay.html`);
    expect(await overlay.title()).toBe('trelk overlay');
    expect(await overlay.locator('.pill').count()).toBe(0);
    await page.bringToFront();
    await page.click('[data-route=settings]');
    await page.click('.corner.c1');
    await page.keyboard.press('Control+Shift+D');
    await page.locator('[data-dev=phase]').selectOption('boosted');
    await overlay.locator('.overlay-root.right .pill[data-phase=boosted]').waitFor();
    expect(await overlay.locator('.pill-label').textContent()).toMatch(/^FRA-1/);
    await overlay.screenshot({ path: join(ARTEFACTS, '05b-overlay.png'), omitBackground: true });
    await page.locator('[data-dev=phase]').selectOption('idle');
    await page.keyboard.press('Control+Shift+D');
    await page.click('.corner.c0');
    await overlay.close();
  });

  it('switches the language to English and back, keeping the session', async () => {
    await page.click('[data-route=settings]');
    await Promise.all([page.waitForEvent('load'), page.locator('.lang-picker:not(.compact) select').first().selectOption('en')]);
    await page.locator('[data-screen=main]').waitFor();
    expect(await page.evaluate(() => document.documentElement.lang)).toBe('en');
    await page.click('[data-route=settings]');
    await page.getByRole('heading', { name: 'Settings' }).waitFor();
    await shot('06-settings-en');
    await Promise.all([page.waitForEvent('load'), page.locator('.lang-picker select').first().selectOption('ru')]);
    await page.click('[data-route=settings]');
    await page.getByRole('heading', { name: 'Настройки' }).waitFor();
  });

  it('signs out to the login screen', async () => {
    await page.click('[data-action=logout]');
    await page.getByRole('heading', { name: 'Вход в trelk' }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('tk.session'))).toBeNull();
    expect(errors).toEqual([]);
  });
});
