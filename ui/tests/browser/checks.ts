import type { BrowserContext, Page } from 'playwright-core';

/** Elements that stick out of their card or of the window, as short descriptions. */
export function layoutProblems(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const name = (el: Element) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')} "${(el.textContent ?? '').trim().slice(0, 40)}"`;
    const visible = (r: DOMRect) => r.width > 0 && r.height > 0;
    const W = window.innerWidth;
    for (const el of document.querySelectorAll('.app *')) {
      const r = el.getBoundingClientRect();
      if (visible(r) && r.right > W + 1 && !el.closest('.devpanel, .toasts, .inline-pill')) out.push(`window: ${name(el)}`);
    }
    for (const card of document.querySelectorAll('.card')) {
      const c = card.getBoundingClientRect();
      for (const el of card.querySelectorAll('*')) {
        const r = el.getBoundingClientRect();
        if (!visible(r) || el.closest('.modal-back')) continue;
        if (r.right > c.right + 1 || r.left < c.left - 1) out.push(`card: ${name(el)}`);
      }
    }
    // Text cut off without an ellipsis meant for it.
    for (const el of document.querySelectorAll('.card button, .card .chip, .row-title, .check-title')) {
      const h = el as HTMLElement;
      if (h.scrollWidth > h.clientWidth + 1 && getComputedStyle(h).textOverflow !== 'ellipsis') out.push(`clipped: ${name(el)}`);
    }
    return out;
  });
}

/** Visible Russian text outside the language picker, the developer panel and logo letters. */
export function cyrillicLeft(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const text = n.textContent ?? '';
      const parent = n.parentElement;
      if (!/[А-Яа-яЁё]/.test(text) || !parent || parent.closest('.lang-picker, .devpanel, .provider-icon, script, style')) continue;
      out.push(text.trim());
    }
    for (const el of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
      if (el.closest('.lang-picker, .devpanel')) continue;
      for (const a of ['title', 'aria-label', 'placeholder']) {
        const v = el.getAttribute(a);
        if (v && /[А-Яа-яЁё]/.test(v)) out.push(`${a}=${v}`);
      }
    }
    return out;
  });
}

export function cardBoxes(page: Page): Promise<{ x: number; y: number; w: number; h: number }[]> {
  return page.locator('.card').evaluateAll((els) =>
    els.map((e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    }),
  );
}

/** Sets the simulated PC before the page starts (kept in "tk.sim"). */
export async function simSetup(context: BrowserContext, sim: Record<string, unknown>): Promise<void> {
  await context.addInitScript((s) => {
    if (!sessionStorage.getItem('tk.test.sim')) {
      localStorage.setItem('tk.sim', JSON.stringify(s));
      sessionStorage.setItem('tk.test.sim', '1');
    }
  }, sim);
}

export async function signIn(page: Page, url: string, provider = 'discord'): Promise<void> {
  await page.goto(`${url}/index.html`);
  await page.click(`[data-provider=${provider}]`);
  await page.locator('[data-screen=main]').waitFor();
}

export async function devPanel(page: Page, open: boolean): Promise<void> {
  const shown = (await page.locator('.devpanel').count()) > 0;
  if (shown !== open) await page.keyboard.press('Control+Shift+D');
  await page.locator('.devpanel').waitFor({ state: open ? 'visible' : 'detached' });
}

export async function toastText(page: Page): Promise<string> {
  return (await page.locator('.toasts').textContent()) ?? '';
}
