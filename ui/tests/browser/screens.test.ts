import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { BrowserContext, Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { cardBoxes, cyrillicLeft, devPanel, layoutProblems, signIn, simSetup, toastText } from './checks';
import { ARTEFACTS, CHROMIUM, hasChromium, launch, serveDist } from './harness.mjs';
import { TRANSLATED } from '../../src/i18n/languages';
import { TABLE } from '../../src/i18n/table';

if (!hasChromium) console.warn(`SKIPPED optimisation and account browser tests: ${CHROMIUM} is missing`);

type Chrome = { context: BrowserContext; close: () => Promise<void> };

async function open(locale: string, errors: string[]): Promise<{ chrome: Chrome; page: Page }> {
  const chrome = await launch({ locale });
  await simSetup(chrome.context, { still: true });
  const page = chrome.context.pages()[0] ?? (await chrome.context.newPage());
  page.on('pageerror', (e) => errors.push(e.message));
  page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
  await chrome.context.route(/^(?!http:\/\/127\.0\.0\.1[:/])/, (r) => (errors.push(`blocked ${r.request().url()}`), r.abort()));
  return { chrome, page };
}

const score = (page: Page) => page.locator('.ring').getAttribute('data-score');

describe.skipIf(!hasChromium)('optimisation, account and friends in Chromium (Russian)', () => {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let chrome: Chrome;
  let page: Page;
  const errors: string[] = [];
  const shot = async (name: string) => {
    expect(await layoutProblems(page), name).toEqual([]);
    await page.screenshot({ path: join(ARTEFACTS, `ru-${name}.png`) });
  };

  beforeAll(async () => {
    mkdirSync(ARTEFACTS, { recursive: true });
    server = await serveDist();
    ({ chrome, page } = await open('ru-RU', errors));
    await signIn(page, server.url);
  });

  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it('scores the worked example 54 with the power item off; each fix adds its penalty back', async () => {
    await page.click('[data-route=optimize]');
    await expect.poll(() => score(page), { timeout: 15_000 }).toBe('61');
    await page.click('.gm-item[data-item=power] .toggle');
    await page.click('[data-action=recheck]');
    await expect.poll(() => score(page), { timeout: 15_000 }).toBe('54');
    expect(await page.locator('.ring').getAttribute('aria-label')).toBe('Оценка 54 из 100');
    await shot('optimize');

    const boxes = await cardBoxes(page);
    await page.waitForTimeout(4500);
    expect(await cardBoxes(page)).toEqual(boxes);

    await page.click('.check-item[data-item=nic] [data-fix=nic]');
    await page.click('[data-action=confirm]');
    await expect.poll(() => score(page), { timeout: 15_000 }).toBe('61');
    await page.click('[data-fix=power]');
    await expect.poll(() => score(page), { timeout: 15_000 }).toBe('68');
    // The adapter is tuned and its old values are stored: the way back is offered.
    await page.locator('[data-action=nic-restore]').waitFor();
  });

  it('pauses, resumes and closes a program; a refusal shows its reason', async () => {
    const row = page.locator('.proc-row[data-pid="4120"]');
    await row.locator('[data-action=pause]').click();
    await row.locator('[data-action=resume]').waitFor();
    await row.locator('[data-action=resume]').click();
    await row.locator('[data-action=pause]').waitFor();
    await page.locator('.proc-row[data-pid="5420"] [data-action=pause]').click();
    await expect.poll(() => toastText(page)).toContain('Сейчас он нужен запущенной игре — пауза её заморозит');
    await row.locator('[data-action=close]').click();
    await row.waitFor({ state: 'detached' });
    await shot('optimize-resources');
  });

  it('turns game mode on and off', async () => {
    await page.click('[data-action=gamemode-on]');
    await page.locator('.gamemode-card [data-state=on]').waitFor();
    await expect.poll(() => toastText(page)).toContain('Игровой режим включён');
    await page.click('[data-action=gamemode-off]');
    await page.locator('.gamemode-card [data-state=off]').waitFor();
    await expect.poll(() => toastText(page)).toContain('Настройки ПК вернули');
  });

  it('without rights shows the lock and the relaunch, which brings the rows back', async () => {
    await devPanel(page, true);
    await Promise.all([page.waitForEvent('load'), page.locator('[data-dev=admin]').click()]);
    await page.click('[data-route=optimize]');
    await page.locator('.proc-error').waitFor({ timeout: 10_000 });
    expect(await page.locator('.proc-error').textContent()).toContain('Служба trelk не запущена');
    await shot('optimize-no-rights');
    await Promise.all([page.waitForEvent('load'), page.click('[data-action=relaunch-admin]')]);
    await page.click('[data-route=optimize]');
    await page.locator('.proc-row').first().waitFor({ timeout: 10_000 });
  });

  it("pauses the heavy downloads from the main screen's banner", async () => {
    await devPanel(page, true);
    await page.locator('[data-dev=phase]').selectOption('boosted');
    await devPanel(page, false);
    await page.click('[data-route=main]');
    await page.locator('.busy-banner').waitFor({ timeout: 10_000 });
    expect(await page.locator('.busy-banner').textContent()).toContain('qBittorrent');
    await shot('main-banner');
    await page.click('[data-action=banner-pause]');
    await page.locator('.busy-banner').waitFor({ state: 'detached', timeout: 10_000 });
    await expect.poll(() => toastText(page)).toContain('Канал освобождён');
    await devPanel(page, true);
    await page.locator('[data-dev=phase]').selectOption('idle');
    await devPanel(page, false);
  });

  it('checks the nickname here and at the server; linking says it is coming', async () => {
    await page.evaluate(() => {
      const db = JSON.parse(localStorage.getItem('tk.mockdb') ?? '{}');
      db.users.u_taken = { id: 'u_taken', nickname: 'Taken_1', createdAt: 0, accounts: [] };
      localStorage.setItem('tk.mockdb', JSON.stringify(db));
    });
    await page.click('[data-route=settings]');
    await page.click('[data-action=edit-nick]');
    const field = page.locator('.nick-form input');
    await field.fill('ab');
    await field.press('Enter');
    await expect.poll(() => page.locator('.nick-form .form-error').textContent()).toBe('Минимум 3 символа');
    await field.fill('Taken_1');
    await field.press('Enter');
    await expect.poll(() => page.locator('.nick-form .form-error').textContent()).toBe('Этот никнейм уже занят');
    await field.fill('Player_1');
    await field.press('Enter');
    await expect.poll(() => page.locator('.account-nick').textContent()).toBe('Player_1');
    await page.click('[data-link=steam]');
    await expect.poll(() => page.locator('[data-error=link]').textContent()).toBe('Скоро появится');
    expect(await page.locator('[data-link=discord]').isDisabled()).toBe(true);
    await page.locator('.account-card').scrollIntoViewIfNeeded();
    await shot('settings-account');
  });

  it('creates a room a friend joins, copies the code and joins another by code', async () => {
    await page.click('[data-route=friends]');
    await page.click('[data-action=lan-create]');
    await page.locator('[data-member=friend_demo]').waitFor({ timeout: 10_000 });
    await expect.poll(() => toastText(page)).toContain('friend_demo подключился · 10.77.0.2');
    const code = await page.locator('.room-code').getAttribute('data-code');
    expect(code).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
    await page.click('[data-action=copy]');
    await expect.poll(() => page.locator('[data-action=copy]').textContent()).toBe('Скопировано');
    await shot('friends-room');
    await page.click('[data-action=lan-leave]');
    await page.locator('.code-input').pressSequentially('abc-234');
    expect(await page.locator('.code-input').inputValue()).toBe('ABC234');
    await page.locator('.join-form button[type=submit]').click();
    await page.locator('[data-member=host_demo]').waitFor();
    expect(await page.locator('.room-code').textContent()).toBe('ABC234');
  });

  it('signs in no further after a cancel, a bad invite or with an unavailable provider', async () => {
    await page.click('[data-route=settings]');
    await page.click('[data-action=logout]');
    await page.getByRole('heading', { name: 'Вход в trelk' }).waitFor();
    expect(await page.evaluate(() => localStorage.getItem('tk.gamemode.snapshot'))).toBeNull();
    await devPanel(page, true);
    await page.getByText('Cancel browser sign-in').click();
    await page.locator('[data-dev=provider-google]').uncheck();
    await devPanel(page, false);
    await page.click('[data-provider=steam]');
    await expect.poll(() => page.locator('.login .form-error').first().textContent()).toBe('Вход отменён');
    await page.click('.login .text-link');
    await page.locator('.invite input').fill('not-an-invite');
    await page.click('.invite button[type=submit]');
    await expect.poll(() => page.locator('.invite .form-error').textContent()).toBe('Неверный код приглашения');
    await page.reload();
    await page.locator('[data-provider=google][disabled]').waitFor();
    expect(await page.locator('[data-provider=google]').textContent()).toContain('скоро');
    await shot('login-errors');
    expect(errors).toEqual([]);
  });
});

describe.skipIf(!hasChromium)('optimisation in Chromium (English)', () => {
  let server: Awaited<ReturnType<typeof serveDist>>;
  let chrome: Chrome;
  let page: Page;
  const errors: string[] = [];

  beforeAll(async () => {
    mkdirSync(ARTEFACTS, { recursive: true });
    server = await serveDist();
    ({ chrome, page } = await open('en-GB', errors));
    await signIn(page, server.url);
  });

  afterAll(async () => {
    await chrome?.close();
    await server?.close();
  });

  it('shows every screen without Russian text and with nothing sticking out', async () => {
    for (const route of ['optimize', 'friends', 'settings']) {
      await page.click(`[data-route=${route}]`);
      await page.locator(`[data-screen=${route}]`).waitFor();
      if (route === 'optimize') await expect.poll(() => score(page), { timeout: 15_000 }).not.toBe('');
      expect(await cyrillicLeft(page), route).toEqual([]);
      expect(await layoutProblems(page), route).toEqual([]);
      await page.screenshot({ path: join(ARTEFACTS, `en-${route}.png`) });
    }
  });

  it("shows a failed command's text translated", async () => {
    await page.click('[data-route=optimize]');
    await devPanel(page, true);
    await page.locator('[data-dev=fail-cmd]').fill('sys_purge_memory');
    await page.locator('[data-dev=fail-text]').fill('Функция «sys_purge_memory» пока недоступна в этой сборке');
    await page.click('[data-dev=fail-add]');
    await devPanel(page, false);
    await page.click('[data-tab=mem]');
    await page.click('[data-action=purge]');
    await expect.poll(() => toastText(page)).toContain('The "sys_purge_memory" feature is not available in this build yet');
    expect(await toastText(page)).toContain('Memory');
    expect(await cyrillicLeft(page)).toEqual([]);
    expect(errors).toEqual([]);
  });
});

/** The language whose texts are longest in total: the one most likely to overflow. */
function longestLanguage(): string {
  let best = { id: 'en', len: 0 };
  TRANSLATED.forEach((id, i) => {
    const len = TABLE.reduce((s, row) => s + [...(row[i + 1] ?? '')].length, 0);
    if (len > best.len) best = { id, len };
  });
  return best.id;
}

// Screenshots only (npm run shots): the longest language in a smaller window.
describe.skipIf(!hasChromium || !process.env.TK_SHOTS)('screens in the longest language at 1100×680', () => {
  it('draws every screen with nothing sticking out', async () => {
    const errors: string[] = [];
    const server = await serveDist();
    const id = longestLanguage();
    const chrome = await launch({ locale: id, viewport: { width: 1100, height: 680 } });
    try {
      await simSetup(chrome.context, { still: true });
      const page = chrome.context.pages()[0] ?? (await chrome.context.newPage());
      page.on('pageerror', (e) => errors.push(e.message));
      await page.addInitScript((lang) => localStorage.setItem('tk.lang', lang), id);
      await signIn(page, server.url);
      for (const route of ['main', 'optimize', 'friends', 'settings']) {
        await page.click(`[data-route=${route}]`);
        await page.locator(`[data-screen=${route}]`).waitFor();
        if (route === 'optimize') await expect.poll(() => score(page), { timeout: 15_000 }).not.toBe('');
        expect(await layoutProblems(page), `${id} ${route}`).toEqual([]);
        await page.screenshot({ path: join(ARTEFACTS, `${id}-1100-${route}.png`) });
      }
      expect(errors).toEqual([]);
    } finally {
      await chrome.close();
      await server.close();
    }
  });
});
