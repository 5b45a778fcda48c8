import { afterAll, beforeAll, expect } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { boxCommand, openBrowser, TarnwickServer, type Browser, type ServerConfig } from './harness';

// The browser tests' ways into the page, shared by their files.

// A browser of its own for `fn`, closed whatever happens.
export async function withBrowser(
  fn: (b: Browser) => Promise<void>,
  width?: number,
  height?: number,
  scale?: number,
): Promise<void> {
  const b = await openBrowser(width, height, scale);
  try {
    await fn(b);
  } finally {
    await b.close();
  }
}

// The server a test file shares, started before its first test and stopped
// after its last.
export function sharedServer(): TarnwickServer {
  const server = new TarnwickServer();
  beforeAll(async () => {
    // The scenarios expect the slow fixture as the box booted it, not failed by
    // a stop that some earlier test sent while it was starting (systemd refuses
    // the reset of a unit it has unloaded, which is as good).
    boxCommand('exec', 'sh', '-c', 'systemctl reset-failed tw-slow.service 2>/dev/null || true');
    await server.start();
  });
  afterAll(async () => {
    await server.stop();
    server.dispose();
  });
  return server;
}

// A server of its own for `fn`, stopped and removed whatever happens.
export async function withServer(
  config: ServerConfig | undefined,
  fn: (srv: TarnwickServer) => Promise<void>,
  env?: Record<string, string>,
): Promise<void> {
  const srv = new TarnwickServer(config, env);
  try {
    await srv.start();
    await fn(srv);
  } finally {
    await srv.stop();
    srv.dispose();
  }
}

export async function signIn(page: Page, srv: TarnwickServer, landmark = 'Services'): Promise<void> {
  await page.goto(`${srv.url}/login`);
  await page.getByPlaceholder('Bearer token').fill(srv.token);
  await page.getByRole('button', { name: 'Sign in' }).click();
  await page.waitForURL(`${srv.url}/`);
  await page.getByRole('heading', { name: landmark }).waitFor();
}

export const serviceRow = (page: Page, name: string) =>
  page.locator(`[data-testid="service-row"][data-name="${name}"]`);
export const timerRow = (page: Page, name: string) => page.locator(`[data-testid="timer-row"][data-name="${name}"]`);
export const packageCard = (page: Page, name: string) =>
  page.locator(`[data-testid="package-card"][data-name="${name}"]`);
export const badge = (row: Locator) => row.getByTestId('state-badge');
export const statusLine = (row: Locator) => row.getByTestId('status-line');
export const until = { timeout: 45_000, interval: 250 };

// A row's button for `label` ("Restart"), named with the row's unit.
export async function rowButton(row: Locator, label: string): Promise<Locator> {
  const name = await row.getAttribute('data-name');
  return row.getByRole('button', { name: `${label} ${name}`, exact: true });
}

// Stop and Restart ask first: the sheet's button of the same label confirms.
export async function clickAction(page: Page, row: Locator, label: string, pathEnd: string): Promise<void> {
  const reply = page.waitForResponse((r) => r.request().method() === 'POST' && r.url().endsWith(pathEnd));
  const summary = page.waitForRequest((r) => r.url().endsWith('/api/status'));
  await (await rowButton(row, label)).click();
  if (label === 'Stop' || label === 'Restart')
    await page.getByRole('dialog').getByRole('button', { name: label, exact: true }).click();
  expect((await reply).status()).toBe(202);
  await summary;
}

// Holds the page's requests to paths matching `glob` until `release` is
// called, so that a state that lasts only as long as a request can be seen.
export async function holdRequests(page: Page, glob: string): Promise<{ seen: string[]; release: () => void }> {
  let release!: () => void;
  const held = new Promise<void>((res) => (release = res));
  const seen: string[] = [];
  await page.route(glob, async (route) => {
    seen.push(route.request().url());
    await held;
    await route.continue();
  });
  return { seen, release };
}

export const isFocused = (l: Locator) => l.evaluate((el) => el === document.activeElement);


// Texts whose colour, over the backgrounds beneath them, gives less than 4.5:1.
// The page draws each colour onto a canvas, so every colour syntax and every
// translucent layer is composed by the browser itself. Controls that are busy
// or disabled are exempt.
export function lowContrastTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const ctx = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!;
    const paint = (colours: string[]) => {
      ctx.clearRect(0, 0, 1, 1);
      for (const c of colours) {
        ctx.fillStyle = c;
        ctx.fillRect(0, 0, 1, 1);
      }
      const [r, g, b] = ctx.getImageData(0, 0, 1, 1).data;
      const lin = (v: number) => ((v /= 255) <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
    };
    const out: string[] = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement!;
      if (n.textContent!.trim() === '' || el.closest('[aria-disabled=true], :disabled, .sr-only')) continue;
      const rect = el.getBoundingClientRect();
      if (rect.width === 0 || rect.height === 0 || getComputedStyle(el).visibility === 'hidden') continue;
      const layers: string[] = ['#fff'];
      const stack: string[] = [];
      for (let a: Element | null = el; a; a = a.parentElement) stack.unshift(getComputedStyle(a).backgroundColor);
      layers.push(...stack);
      const bg = paint(layers);
      const fg = paint([...layers, getComputedStyle(el).color]);
      const ratio = (Math.max(bg, fg) + 0.05) / (Math.min(bg, fg) + 0.05);
      if (ratio < 4.5) out.push(`${n.textContent!.trim().slice(0, 40)}: ${ratio.toFixed(2)}`);
    }
    return out;
  });
}

// Controls smaller than 44 × 44 px, or without a name.
export function smallTargets(page: Page): Promise<string[]> {
  return page.evaluate(() =>
    [...document.querySelectorAll('button, input, select')]
      .map((el) => {
        const r = el.getBoundingClientRect();
        const name = el.getAttribute('aria-label') ?? el.textContent?.trim() ?? '';
        return r.width < 44 || r.height < 44 || name === '' ? `${name || el.outerHTML.slice(0, 60)}: ${r.width}×${r.height}` : '';
      })
      .filter((s) => s !== ''),
  );
}
