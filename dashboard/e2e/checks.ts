import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import type { Page } from 'playwright-core';

// Checks of a page as it stands, each returning what is wrong (empty when
// nothing is), so that a failure names every offender at once.

const axeSource = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');

interface AxeResult {
  violations: Array<{ id: string; impact: string | null; nodes: Array<{ target: string[] }> }>;
}

// axe-core's violations of serious or critical impact. The script goes in
// through the debugging protocol, which the page's policy does not govern.
export async function axeViolations(page: Page): Promise<string[]> {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(axeSource);
  const result = (await page.evaluate(() =>
    (window as unknown as { axe: { run: (c: Document, o: object) => Promise<unknown> } }).axe.run(document, {
      resultTypes: ['violations'],
    }),
  )) as AxeResult;
  return result.violations
    .filter((v) => v.impact === 'serious' || v.impact === 'critical')
    .map((v) => `${v.id} (${v.impact}): ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`);
}

// Unit names wrapped anywhere but before a "." or "@" or after a "-".
export function brokenNames(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    for (const el of document.querySelectorAll('[data-unit-name]')) {
      const range = document.createRange();
      let top: number | null = null;
      let before = '';
      const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
      for (let n = walker.nextNode(); n; n = walker.nextNode()) {
        const text = n.textContent ?? '';
        for (let i = 0; i < text.length; i++) {
          range.setStart(n, i);
          range.setEnd(n, i + 1);
          const rect = range.getClientRects()[0];
          if (!rect) continue;
          const c = text[i];
          if (top !== null && rect.top > top + 2 && !(c === '.' || c === '@' || before === '-'))
            out.push(`${el.textContent} broken before "${text.slice(i, i + 6)}"`);
          top = rect.top;
          before = c;
        }
      }
    }
    return out;
  });
}

// The page wider than the window, or the header's content not lined up with
// the main column's.
export function layoutFaults(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out: string[] = [];
    if (document.documentElement.scrollWidth > window.innerWidth)
      out.push(`page ${document.documentElement.scrollWidth} px wide in a ${window.innerWidth} px window`);
    const title = document.querySelector('header h1');
    const main = document.querySelector('main > *');
    if (title && main) {
      const [a, b] = [title.getBoundingClientRect(), main.getBoundingClientRect()];
      if (Math.abs(a.left - b.left) > 1) out.push(`header starts at ${a.left} px, content at ${b.left} px`);
      const buttons = document.querySelector('header button:last-of-type');
      const right = buttons?.getBoundingClientRect().right ?? 0;
      if (Math.abs(right - b.right) > 1) out.push(`header ends at ${right} px, content at ${b.right} px`);
    }
    for (const d of document.querySelectorAll('dialog[open]')) {
      const r = d.getBoundingClientRect();
      if (r.left < 0 || r.top < 0 || r.right > window.innerWidth + 0.5 || r.bottom > window.innerHeight + 0.5)
        out.push(`dialog at ${r.left},${r.top}–${r.right},${r.bottom} in a ${window.innerWidth}×${window.innerHeight} window`);
    }
    return out;
  });
}
