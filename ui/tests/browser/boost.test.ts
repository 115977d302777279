import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { ARTEFACTS, hasChromium, launch, serveDist } from './harness.mjs';
import { devPanel, toastText } from './checks';

interface Call {
  cmd: string;
  args: Record<string, unknown>;
}

describe.skipIf(!hasChromium)('boost, servers and history in simulated mode', () => {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let chrome: { context: BrowserContext; close: () => Promise<void> };
  let page: Page;
  const errors: string[] = [];

  const shot = (name: string) => page.screenshot({ path: join(ARTEFACTS, `${name}.png`) });
  const calls = () => page.evaluate(() => (window as unknown as { __tkSimCalls: Call[] }).__tkSimCalls);
  const phase = () => page.locator('.boost-control').getAttribute('data-phase');

  beforeAll(async () => {
    mkdirSync(ARTEFACTS, { recursive: true });
    server = await serveDist();
    chrome = await launch({ locale: 'ru-RU' });
    page = chrome.context.pages()[0] ?? (await chrome.context.newPage());
    await page.setViewportSize({ width: 1280, height: 860 });
    page.on('pageerror', (e) => errors.push(e.message));
    page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
    await chrome.context.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, (r) => (errors.push(`blocked ${r.request().url()}`), r.abort()));
    await page.goto(`${server.url}/index.html`);
    await page.click('[data-provider=steam]');
    await page.locator('[data-screen=main]').waitFor();
    await page.locator('.my-games [data-game=lol]').waitFor();
  });

  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it('shows an empty history before the first run', async () => {
    await page.click('[data-route=history]');
    await page.locator('[data-empty=all]').waitFor();
    await shot('10-history-empty');
    await page.click('[data-empty=all] button');
    await page.locator('[data-screen=main]').waitFor();
  });

  it('boosts through the node with the chart and tiles filling, and places the overlay once', async () => {
    expect(await page.locator('.chart-empty').count()).toBe(1);
    await page.click('[data-boost]');
    await expect.poll(phase, { timeout: 10_000 }).toBe('boosted');
    expect(await page.locator('[data-node-chip=fra-1]').count()).toBe(1);
    await expect.poll(() => page.locator('svg.chart').getAttribute('data-samples').then(Number), { timeout: 10_000 }).toBeGreaterThanOrEqual(4);
    expect(await page.locator('.chart-node').count()).toBeGreaterThan(0);
    expect(await page.locator('[data-gain-tile]').textContent()).toMatch(/^−\d+$/);
    expect(await page.locator('.inline-pill .pill[data-phase=boosted] .pill-label').textContent()).toMatch(/^FRA-1/);
    await shot('11-boosted');
    const c = await calls();
    expect(c.filter((x) => x.cmd === 'overlay_place').map((x) => x.args)).toEqual([
      { corner: 0, visible: false },
      { corner: 0, visible: true },
    ]);
    const sent = c.filter((x) => x.cmd === 'shell:emit').map((x) => x.args);
    expect(sent.length).toBeGreaterThan(2);
    // A payload is sent only when it differs from the last one.
    for (let i = 1; i < sent.length; i++) expect(JSON.stringify(sent[i])).not.toBe(JSON.stringify(sent[i - 1]));
    expect(sent.at(-1)).toMatchObject({ window: 'overlay', event: 'tk://overlay', payload: { phase: 'boosted', node: 'FRA-1', opacity: 80, corner: 0 } });
  });

  it('moves the overlay with one placement per corner change and hides it with the setting', async () => {
    const before = (await calls()).length;
    await page.click('[data-route=settings]');
    await page.click('.corner.c3');
    await page.locator('.inline-pill[style*="bottom"][style*="right"]').waitFor();
    await page.locator('[role=switch][aria-label="Показывать пинг поверх игры"]').click();
    await expect.poll(() => page.locator('.inline-pill').count()).toBe(0);
    const after = (await calls()).slice(before);
    expect(after.filter((x) => x.cmd === 'overlay_place').map((x) => x.args)).toEqual([
      { corner: 3, visible: true },
      { corner: 3, visible: false },
    ]);
    const emitsAfterHide = after.slice(after.findIndex((x) => x.cmd === 'overlay_place' && x.args.visible === false) + 1).filter((x) => x.cmd === 'shell:emit');
    await page.waitForTimeout(1500);
    expect(emitsAfterHide).toEqual([]);
    expect((await calls()).slice(before).filter((x) => x.cmd === 'shell:emit' && (x.args.payload as { corner: number }).corner === 3).length).toBeGreaterThan(0);
    await page.locator('[role=switch][aria-label="Показывать пинг поверх игры"]').click();
    await page.click('.corner.c0');
  });

  it('lists the routes sorted with the best node marked', async () => {
    await page.click('[data-route=servers]');
    await page.locator('.routes').waitFor({ timeout: 10_000 });
    const order = await page.locator('.route-row').evaluateAll((els) => els.map((e) => e.getAttribute('data-route')));
    expect(order[0]).toBe('direct');
    expect(order.at(-1)).toBe('sto-1');
    expect(await page.locator('.route-row.best[data-route=fra-1]').textContent()).toContain('лучший');
    expect(await page.locator('.route-row[data-route=sto-1]').textContent()).toContain('нет ответа');
    expect(await page.locator('tr[data-node=fra-1]').textContent()).toContain('Вы здесь');
    expect(await page.locator('.servers-head .subtitle').textContent()).toMatch(/League of Legends · сервер EUW · замер \d\d:\d\d:\d\d/);
    await shot('12-servers');
  });

  it('files the run in the history after a stop', async () => {
    await page.click('[data-route=main]');
    await page.waitForTimeout(1200);
    await page.click('[data-stop]');
    await expect.poll(phase).toBeNull();
    await page.locator('[data-boost]').waitFor();
    await page.click('[data-route=history]');
    await expect.poll(() => page.locator('tr[data-run]').count()).toBe(1);
    expect(await page.locator('[data-count]').textContent()).toBe('1');
    expect(await page.locator('tr[data-run]').textContent()).toContain('League of Legends');
    await shot('13-history');
    await page.click('[data-period="30"]');
    expect(await page.locator('tr[data-run]').count()).toBe(1);
  });

  it('cancels a boost while it measures', async () => {
    await page.click('[data-route=main]');
    await page.click('[data-boost]');
    await page.locator('[data-stop]').click();
    await page.locator('[data-boost]').waitFor();
    await page.waitForTimeout(1500);
    expect(await page.locator('[data-boost]').count()).toBe(1);
  });

  it('stops on a local cause with its own text, blaming no node', async () => {
    await page.click('[data-route=main]');
    await devPanel(page, true);
    await page.locator('[data-dev=fail-cmd]').fill('tunnel_connect');
    await page.locator('[data-dev=fail-text]').fill('Не найден wireguard.dll — переустановите приложение');
    await page.locator('[data-dev=fail-kind]').selectOption('driver_missing');
    await page.click('[data-dev=fail-add]');
    await devPanel(page, false);
    await page.click('[data-boost]');
    await expect.poll(phase, { timeout: 10_000 }).toBe('error');
    expect(await page.locator('[data-status] .status-text').textContent()).toBe('Не найден wireguard.dll — переустановите приложение');
    expect(await page.locator('.chip.status[data-phase=error]').textContent()).toBe('Ошибка ускорения');
    expect(await toastText(page)).toContain('Ускорение не включилось');
    await page.waitForTimeout(1500);
    expect(await toastText(page)).not.toContain('Узел переключён');
    expect(await phase()).toBe('error');
    await shot('15-local-error');
    await page.click('[data-stop]');
    await expect.poll(phase).toBeNull();
    await devPanel(page, true);
    await page.locator('.dev-failing button').click();
    await devPanel(page, false);
  });

  it('finds and adds a game from the library, which the boost screen then shows', async () => {
    await page.click('.side-head [aria-label="Добавить игру"]');
    await page.getByPlaceholder('Найти игру', { exact: false }).fill('дота');
    await expect.poll(() => page.locator('.lib-item').evaluateAll((els) => els.map((e) => e.getAttribute('data-game')))).toEqual(['dota2']);
    await page.locator('.lib-item[data-game=dota2] button').click();
    expect(await page.locator('.game-head h1').textContent()).toBe('Dota 2');
    await page.click('[data-region-picker]');
    await page.click('[data-region=eun]');
    expect(await page.locator('[data-region-picker]').textContent()).toContain('EU North');
    await shot('14-dota2-region');
    expect(errors).toEqual([]);
  });
});
