import { describe, expect, it } from 'vitest';
import type { Locator, Page } from 'playwright-core';
import { axeViolations, brokenNames, layoutFaults } from './checks';
import { fixtureConfig, resetBoxPackages, screenshot } from './harness';
import {
  badge,
  isFocused,
  packageCard,
  rowButton,
  serviceRow,
  sharedServer,
  signIn,
  statusLine,
  timerRow,
  until,
  withBrowser,
  withServer,
} from './pages';

// The page as an operator sees it during an incident: what needs attention,
// one line per item, the phone layout, outcomes seen and heard, the
// connection's state, keyboard and motion. The gcc tree runs every width in
// both themes; the sanitized tree (TARNWICK_E2E_MATRIX=one) one of each.
const oneOfEach = process.env.TARNWICK_E2E_MATRIX === 'one';
const widths = oneOfEach ? [1280] : [375, 800, 1280, 1920];
const schemes = oneOfEach ? (['dark'] as const) : (['dark', 'light'] as const);

const server = sharedServer();

// Every check of a state at once, so that a failure names all that is wrong.
async function pageFaults(page: Page, what: string): Promise<void> {
  const faults = [...(await layoutFaults(page)), ...(await brokenNames(page)), ...(await axeViolations(page))];
  if (faults.length > 0) await screenshot(page, `failed-${what.replace(/[^a-z0-9]+/gi, '-')}`);
  expect(faults, what).toEqual([]);
}

const announced = (page: Page) => page.getByTestId('announcer').textContent();

// Presses Tab until `target` has the focus: the keyboard's own way there.
async function tabTo(page: Page, target: Locator, limit = 150): Promise<void> {
  for (let i = 0; i < limit; i++) {
    if (await isFocused(target)) return;
    await page.keyboard.press('Tab');
  }
  throw new Error(`Tab never reached ${target}`);
}

describe('the page in every state, at every width, in both themes', () => {
  for (const scheme of schemes) {
    it(`${scheme}: overview, confirmation, panels and menu pass axe, keep names whole and fit the window`, async () => {
      await withBrowser(async ({ page }) => {
        await page.emulateMedia({ colorScheme: scheme });
        await page.goto(`${server.url}/login`);
        await pageFaults(page, `${scheme} sign-in`);
        await screenshot(page, `incident-signin-${scheme}`);
        await signIn(page, server);
        const failing = serviceRow(page, 'tw-failing.service');
        await statusLine(failing).getByText(/^exited with status 1, /).waitFor(until);
        await page.getByTestId('attention-item').first().waitFor();

        for (const width of widths) {
          await page.setViewportSize({ width, height: 900 });
          // The rows have been drawn anew for the width: the menu below 40rem, buttons from it.
          await (width < 640
            ? page.getByRole('button', { name: /^Actions for / })
            : page.locator('button[data-key]')
          )
            .first()
            .waitFor();
          const at = `${scheme} at ${width}`;
          await pageFaults(page, `${at}: overview`);
          await screenshot(page, `incident-${scheme}-${width}`);

          const target = serviceRow(page, 'tw-restart-target.service');
          const wide = width >= 640;
          // The question before a restart, opened from the row's button or its menu.
          const opener = wide ? await rowButton(target, 'Restart') : target.getByRole('button', { name: /^Actions for / });
          await opener.click();
          if (!wide) await page.getByRole('menuitem', { name: 'Restart tw-restart-target.service' }).click();
          const sheet = page.getByRole('dialog', { name: 'Restart tw-restart-target.service?' });
          await sheet.waitFor();
          await pageFaults(page, `${at}: confirmation`);
          await screenshot(page, `incident-${scheme}-${width}-confirm`);
          await page.keyboard.press('Escape');
          await sheet.waitFor({ state: 'detached' });
          expect(
            await isFocused(opener),
            `${at}: focus back on the opener, not ${await page.evaluate(() => document.activeElement?.outerHTML.slice(0, 200))}`,
          ).toBe(true);

          const logger = serviceRow(page, 'tw-logger.service');
          if (!wide) {
            await logger.getByRole('button', { name: 'Actions for tw-logger.service' }).click();
            await page.getByRole('menu').waitFor();
            await pageFaults(page, `${at}: menu`);
            await screenshot(page, `incident-${scheme}-${width}-menu`);
            await page.getByRole('menuitem', { name: 'Show logs for tw-logger.service' }).click();
          } else {
            await (await rowButton(logger, 'Logs for')).click();
          }
          await logger.getByTestId('log-entry').first().waitFor(until);
          await pageFaults(page, `${at}: logs`);
          await screenshot(page, `incident-${scheme}-${width}-logs`);
          await logger.getByTestId('log-panel').press('Escape');
          await logger.getByTestId('log-panel').waitFor({ state: 'detached' });
        }
      });
    });
  }

  it.skipIf(oneOfEach)('at 200 % zoom: the same checks, in a 1280 × 900 window', async () => {
    await withBrowser(
      async ({ page }) => {
        await signIn(page, server);
        await statusLine(serviceRow(page, 'tw-failing.service')).getByText(/^exited with status 1, /).waitFor(until);
        await pageFaults(page, '200 %: overview');
        await screenshot(page, 'incident-zoom-200');
        await (await rowButton(serviceRow(page, 'tw-active.service'), 'Stop')).click();
        await page.getByRole('dialog').waitFor();
        await pageFaults(page, '200 %: confirmation');
        await screenshot(page, 'incident-zoom-200-confirm');
      },
      640,
      450,
      2,
    );
  });
});

describe('one truthful line per item', () => {
  it("says how a failed unit failed and when, lists it first, and leads to its row; a unit systemd does not know offers nothing; a timer says how its last run went", async () => {
    await withBrowser(async ({ page }) => {
      await page.clock.install();
      await signIn(page, server);
      const failing = serviceRow(page, 'tw-failing.service');
      const line = statusLine(failing);
      await line.getByText(/^exited with status 1, /).waitFor(until);
      expect(await line.getAttribute('data-tone')).toBe('bad');

      // The time is relative to the page's clock: moved on by three minutes, it says so.
      const minutes = async () => {
        const m = (await line.textContent())!.match(/(\d+) minutes? ago|just now|(\d+) s ago/);
        return m?.[1] !== undefined ? Number(m[1]) : 0;
      };
      const before = await minutes();
      await page.clock.fastForward(3 * 60_000);
      await expect.poll(minutes, until).toBeGreaterThanOrEqual(before + 3);
      expect(await minutes()).toBeLessThanOrEqual(before + 4);

      const item = page.getByTestId('attention-item').first();
      expect(await item.textContent()).toBe('tw-failing.service failed: exited with status 1');
      await tabTo(page, item.getByRole('link'));
      await page.keyboard.press('Enter');
      expect(await isFocused(failing)).toBe(true);
      expect(await failing.getAttribute('data-highlighted')).toBe('true');
      // The rows keep the configuration's order: none moved to the top.
      const names = await page
        .getByTestId('service-row')
        .evaluateAll((els) => els.map((e) => e.getAttribute('data-name')));
      expect(names).toEqual(fixtureConfig.services);

      const missing = serviceRow(page, 'tw-missing.service');
      expect(await badge(missing).textContent()).toBe('not found');
      expect(
        await missing.getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label'))),
      ).toEqual(['Logs for tw-missing.service']);

      const active = statusLine(serviceRow(page, 'tw-active.service'));
      expect(await active.textContent()).toMatch(/^running since \S.* \((\d+ (minute|hour)s? ago|just now|\d+ s ago)\)$/);

      const calendar = timerRow(page, 'tw-calendar.timer').getByTestId('timer-runs');
      // Every two seconds is often enough for systemd's start limit to stop a run now and then.
      await calendar.getByText(/^Last run \S.* \(.+\): (succeeded|was started too often in a row \(start limit hit\))$/).waitFor(until);
      expect(await calendar.textContent()).toMatch(/Next \S/);
      expect(await timerRow(page, 'tw-idle.timer').getByTestId('timer-runs').textContent()).toMatch(/No next run/);
    });
  });
});

describe('outcomes seen and heard', () => {
  it('keyboard only: a restart asks in a sheet that holds the focus, then shows and announces how it ended', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-restart-target.service');
      const restart = await rowButton(row, 'Restart');
      await tabTo(page, restart);
      await page.keyboard.press('Enter');
      const sheet = page.getByRole('dialog', { name: 'Restart tw-restart-target.service?' });
      await sheet.waitFor();
      const confirm = sheet.getByRole('button', { name: 'Restart', exact: true });
      expect(await isFocused(confirm)).toBe(true);
      // Tab goes round the sheet's two buttons and never leaves it.
      for (let i = 0; i < 4; i++) {
        await page.keyboard.press('Tab');
        expect(await sheet.evaluate((d) => d.contains(document.activeElement))).toBe(true);
      }
      await tabTo(page, confirm);
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/services/tw-restart-target.service/restart'));
      await page.keyboard.press('Enter');
      expect((await reply).status()).toBe(202);
      await expect.poll(() => statusLine(row).textContent(), until).toBe('Restarted: now active (running)');
      expect(await statusLine(row).getAttribute('data-tone')).toBe('ok');
      await expect
        .poll(() => announced(page), until)
        .toBe('tw-restart-target.service: Restarted: now active (running)');
      expect(await isFocused(restart)).toBe(true);
    });
  });

  it('a restart that fails says how, in red, on its row and aloud', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-failing.service');
      await (await rowButton(row, 'Restart')).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Restart', exact: true }).click();
      await expect.poll(() => statusLine(row).textContent(), until).toBe('Restart failed: exited with status 1');
      expect(await statusLine(row).getAttribute('data-tone')).toBe('bad');
      expect(await announced(page)).toBe('tw-failing.service: Restart failed: exited with status 1');
      await axeViolations(page).then((v) => expect(v).toEqual([]));
    });
  });

  it('keyboard only: the logs and details panels open from their buttons and Escape closes them, focus back on the button', async () => {
    for (const width of [375, 1280]) {
      await withBrowser(async ({ page }) => {
        await page.setViewportSize({ width, height: 900 });
        await signIn(page, server);
        const row = serviceRow(page, 'tw-logger.service');
        const panel = row.getByTestId('log-panel');
        if (width < 640) {
          const menu = row.getByRole('button', { name: 'Actions for tw-logger.service' });
          await tabTo(page, menu);
          await page.keyboard.press('Enter');
          // The menu starts at its first entry; Details and logs come last.
          await page.keyboard.press('End');
          expect(await isFocused(page.getByRole('menuitem', { name: 'Show logs for tw-logger.service' }))).toBe(true);
          await page.keyboard.press('Enter');
          await row.getByTestId('log-entry').first().waitFor(until);
          await tabTo(page, row.getByRole('button', { name: 'Follow' }));
          await page.keyboard.press('Escape');
          await panel.waitFor({ state: 'detached' });
          await expect.poll(() => isFocused(menu)).toBe(true);
        } else {
          const logs = await rowButton(row, 'Logs for');
          await tabTo(page, logs);
          await page.keyboard.press('Enter');
          await row.getByTestId('log-entry').first().waitFor(until);
          await tabTo(page, row.getByRole('button', { name: 'Follow' }));
          await page.keyboard.press('Escape');
          await panel.waitFor({ state: 'detached' });
          await expect.poll(() => isFocused(logs)).toBe(true);

          const details = await rowButton(row, 'Details for');
          await tabTo(page, details);
          await page.keyboard.press('Enter');
          await row.getByTestId('details-panel').getByText('Restarts').waitFor(until);
          await page.keyboard.press('Escape');
          await row.getByTestId('details-panel').waitFor({ state: 'detached' });
          await expect.poll(() => isFocused(details)).toBe(true);
        }
      });
    }
  });

  it('keyboard only: Update asks in a sheet with the versions, then shows each phase, then the outcome, one line at a time', async () => {
    resetBoxPackages();
    await server.api('/api/status?forceRefresh=true');
    try {
      await withBrowser(async ({ page }) => {
        await signIn(page, server);
        const card = packageCard(page, 'tw-pkg-alpha');
        const lines: string[] = [];
        // Every state the card shows, as it shows it: never two lines at once.
        await page.exposeFunction('sawLine', (text: string) => lines.push(text));
        await card.evaluate((el) => {
          const report = () => {
            const shown = [...el.querySelectorAll('[data-testid=status-line] > p')].map((p) => p.textContent ?? '');
            (window as unknown as { sawLine: (t: string) => void }).sawLine(shown.join(' | '));
          };
          new MutationObserver(report).observe(el, { subtree: true, childList: true, characterData: true });
          report();
        });
        await card.getByText('Update available: 1.0 → 2.0').waitFor(until);
        const update = card.getByRole('button', { name: 'Update tw-pkg-alpha' });
        await tabTo(page, update);
        await page.keyboard.press('Enter');
        const sheet = page.getByRole('dialog', { name: 'Update tw-pkg-alpha?' });
        await sheet.getByTestId('update-plan').getByText('Update available: 1.0 → 2.0').waitFor();
        expect(await axeViolations(page)).toEqual([]);
        expect(await isFocused(sheet.getByRole('button', { name: 'Update', exact: true }))).toBe(true);
        const reply = page.waitForResponse((r) => r.url().endsWith('/api/packages/tw-pkg-alpha/update'));
        await page.keyboard.press('Enter');
        expect((await reply).status()).toBe(202);
        const outcome = card.getByTestId('job-outcome');
        await outcome
          .getByText(/^Updated( to 2\.0)? · restarted tw-restart-target\.service$/)
          .waitFor({ timeout: 90_000 });
        await expect.poll(() => announced(page), until).toMatch(/^tw-pkg-alpha: Updated/);
        expect(lines.every((l) => !l.includes(' | ')), lines.join('\n')).toBe(true);
        expect(lines).not.toContain('');
        // No "Update available" beside or after the outcome, no error under it.
        const after = lines.slice(lines.findIndex((l) => l.startsWith('Updated')));
        expect(after.every((l) => l.startsWith('Updated')), after.join('\n')).toBe(true);
        expect(await card.getByRole('button', { name: 'Update tw-pkg-alpha' }).count()).toBe(0);
        await screenshot(page, 'incident-update-outcome');
      });
    } finally {
      resetBoxPackages();
      await server.api('/api/status?forceRefresh=true');
    }
  });
});

describe('the connection', () => {
  it('notices a server that stopped within seconds, says so in a sentence with its detail, and is back as soon as it is', async () => {
    await withServer(undefined, async (own) => {
      await withBrowser(async ({ page }) => {
        await page.clock.install();
        await signIn(page, own);
        const state = page.getByTestId('connection-state');
        expect(await state.textContent()).toBe('Polling');
        await own.stop();
        // Ten seconds of the page's clock: its next look at the jobs list, then the retry.
        const offline = async () => {
          await page.clock.runFor(1_000);
          return state.textContent();
        };
        await expect.poll(offline, until).toMatch(/^Offline since \d/);
        const problem = page.getByTestId('connection-problem');
        expect(await problem.locator('p').first().textContent()).toMatch(
          /^Tarnwick is not answering\. Showing the state of \d{1,2}:\d{2}:\d{2}( [AP]M)?\. Retrying…$/,
        );
        expect(await problem.getByTestId('failure-detail').textContent()).not.toBe('');
        await expect.poll(() => page.getByTestId('service-row').count()).toBeGreaterThan(0);
        await axeViolations(page).then((v) => expect(v).toEqual([]));
        await screenshot(page, 'incident-offline');

        await own.start();
        const back = async () => {
          await page.clock.runFor(1_000);
          return state.textContent();
        };
        await expect.poll(back, until).toBe('Polling');
        await problem.waitFor({ state: 'detached' });
      });
    });
  });

  it('with nothing configured, says what to put in the configuration file', async () => {
    await withServer({ packages: [], restartServices: {}, services: [], timers: [] }, async (empty) => {
      await withBrowser(async ({ page }) => {
        await signIn(page, empty, 'Nothing is managed yet');
        const panel = page.getByTestId('empty-configuration');
        expect(await panel.textContent()).toContain('/etc/tarnwick/tarnwick.toml');
        expect(await panel.locator('pre').textContent()).toContain("[services]\nmanaged = ['nginx.service'");
        expect(await page.getByTestId('attention').count()).toBe(0);
        await pageFaults(page, 'empty configuration');
        await screenshot(page, 'incident-empty');
      });
    });
  });
});

describe('keyboard and motion', () => {
  it('with reduced motion asked for, nothing fades or spins', async () => {
    await withBrowser(async ({ page }) => {
      await page.emulateMedia({ reducedMotion: 'reduce' });
      await signIn(page, server);
      const motion = await page.evaluate(() => {
        const el = document.createElement('div');
        el.className = 'animate-spin transition-colors duration-150';
        document.body.append(el);
        const s = getComputedStyle(el);
        const out = { animation: s.animationName, transition: s.transitionDuration };
        el.remove();
        return out;
      });
      expect(motion).toEqual({ animation: 'none', transition: '0s' });
    });
  });

  it('the sign-in page says where the token comes from', async () => {
    await withBrowser(async ({ page }) => {
      await page.goto(`${server.url}/login`);
      const hint = await page.getByTestId('token-hint').textContent();
      expect(hint).toContain('server.token');
      expect(hint).toContain('/etc/tarnwick/tarnwick.toml');
      expect(hint).toContain('tarnwick --generate-token');
    });
  });
});
