import { afterAll, describe, expect, it } from 'vitest';
import type { Locator } from 'playwright-core';
import { chmodSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Host, Job, LogEntry, Status } from '../src/lib/api';
import { boxCommand, fixtureConfig, requireEnv, resetBoxPackages, screenshot, TarnwickServer } from './harness';
import {
  badge,
  clickAction,
  holdRequests,
  isFocused,
  lowContrastTexts,
  packageCard,
  rowButton,
  serviceRow,
  sharedServer,
  signIn,
  smallTargets,
  statusLine,
  timerRow,
  until,
  withBrowser,
  withServer,
} from './pages';

const server = sharedServer();
let packagesTouched = false;

afterAll(() => {
  if (packagesTouched) resetBoxPackages();
});

describe('sign-in', () => {
  it('refuses a wrong token, keeps the typed text, then signs in with the right one', async () => {
    await withBrowser(async ({ page }) => {
      await page.goto(`${server.url}/services`);
      await page.waitForURL(`${server.url}/login`);

      const field = page.getByPlaceholder('Bearer token');
      const submit = page.getByRole('button', { name: 'Sign in' });
      expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
      expect(await field.getAttribute('type')).toBe('password');
      expect(await submit.isDisabled()).toBe(true);
      await field.fill('  \t ');
      expect(await submit.isDisabled()).toBe(true);

      const documents: string[] = [];
      page.on('request', (r) => r.resourceType() === 'document' && documents.push(r.url()));
      await field.fill('not-the-token');
      await field.press('Enter');
      await page.getByText('Invalid token.').waitFor();
      expect(page.url()).toBe(`${server.url}/login`);
      expect(await field.inputValue()).toBe('not-the-token');
      expect(await page.evaluate(() => localStorage.getItem('tarnwick_token'))).toBeNull();

      await field.fill(`  ${server.token} `);
      await submit.click();
      await page.waitForURL(`${server.url}/`);
      expect(await page.evaluate(() => localStorage.getItem('tarnwick_token'))).toBe(server.token);
      await page.getByRole('heading', { name: 'Packages' }).waitFor();
      expect(documents).toEqual([]);
    });
  });

  it('shows "Could not reach server." when the server is down', async () => {
    const down = new TarnwickServer();
    await down.start();
    await withBrowser(async ({ page }) => {
      await page.goto(`${down.url}/login`);
      await down.stop();
      await page.getByPlaceholder('Bearer token').fill(down.token);
      await page.getByRole('button', { name: 'Sign in' }).click();
      await page.getByText('Could not reach server.').waitFor();
      expect(page.url()).toBe(`${down.url}/login`);
    });
    down.dispose();
  });
});

describe('dashboard', () => {
  it('shows the packages, services and timers of the real summary', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const status = await server.api<Status>('/api/status');
      expect(status.services.length).toBeGreaterThan(0);

      const names = (sel: string) =>
        page.locator(`[data-testid="${sel}"]`).evaluateAll((els) => els.map((e) => e.getAttribute('data-name')));
      expect(await names('package-card')).toEqual(status.packages.map((p) => p.name));
      expect(await names('service-row')).toEqual(status.services.map((s) => s.name));
      expect(await names('timer-row')).toEqual(status.timers.map((t) => t.name));

      for (const pkg of status.packages) {
        const update = packageCard(page, pkg.name).getByRole('button', { name: 'Update' });
        expect(await update.count()).toBe(pkg.hasUpdate ? 1 : 0);
      }
      expect(await badge(serviceRow(page, 'tw-active.service')).textContent()).toBe('active');
      expect(await badge(serviceRow(page, 'tw-failing.service')).textContent()).toBe('failed');

      // A failed service offers only Restart, besides the details and log toggles, each named with the unit.
      const failing = serviceRow(page, 'tw-failing.service');
      expect(
        await failing.getByRole('button').evaluateAll((els) => els.map((e) => [e.textContent, e.getAttribute('aria-label')])),
      ).toEqual([
        ['Restart', 'Restart tw-failing.service'],
        ['Details', 'Details for tw-failing.service'],
        ['Logs', 'Logs for tw-failing.service'],
      ]);

      const calendar = timerRow(page, 'tw-calendar.timer');
      expect(await badge(calendar).textContent()).toBe('active');
      expect(await calendar.getByText(/^Next \S/).count()).toBe(1);
      expect(await calendar.getByRole('button', { name: 'Stop tw-calendar.timer', exact: true }).count()).toBe(1);
    });
  });

  it('starts, stops and restarts real units and shows the new state', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);

      const inactive = serviceRow(page, 'tw-inactive.service');
      await expect.poll(() => badge(inactive).textContent()).toBe('inactive');
      await clickAction(page, inactive, 'Start', '/api/services/tw-inactive.service/start');
      await expect.poll(() => badge(inactive).textContent(), until).toBe('active');
      await clickAction(page, inactive, 'Stop', '/api/services/tw-inactive.service/stop');
      await expect.poll(() => badge(inactive).textContent(), until).toBe('inactive');

      const echo = serviceRow(page, 'tw-echo@one.service');
      await expect.poll(() => badge(echo).textContent()).toBe('active');
      await clickAction(page, echo, 'Stop', '/api/services/tw-echo%40one.service/stop');
      await expect.poll(() => badge(echo).textContent(), until).toBe('inactive');
      await clickAction(page, echo, 'Start', '/api/services/tw-echo%40one.service/start');
      await expect.poll(() => badge(echo).textContent(), until).toBe('active');

      const target = serviceRow(page, 'tw-restart-target.service');
      await clickAction(page, target, 'Restart', '/api/services/tw-restart-target.service/restart');
      await expect.poll(() => badge(target).textContent(), until).toBe('active');

      const idle = timerRow(page, 'tw-idle.timer');
      await expect.poll(() => badge(idle).textContent()).toBe('inactive');
      await clickAction(page, idle, 'Start', '/api/timers/tw-idle.timer/start');
      await expect.poll(() => badge(idle).textContent(), until).toBe('active');
      await expect.poll(() => idle.getByText(/^Next \S/).count(), until).toBe(1);
      await expect.poll(() => statusLine(idle).textContent(), until).toBe('Started: now active (waiting)');
      await clickAction(page, idle, 'Stop', '/api/timers/tw-idle.timer/stop');
      await expect.poll(() => badge(idle).textContent(), until).toBe('inactive');
      await expect.poll(() => statusLine(idle).textContent(), until).toBe('Stopped: now inactive (dead)');

      expect(await page.locator('[role=alert]').count()).toBe(0);
    });
  });

  it("shows systemd's refusal on the unit's row in plain words, with systemd's text behind it, until the row's next action", async () => {
    // A unit systemd refuses to start by hand: a refusal a real systemd gives.
    const unit = 'tw-e2e-refuse.service';
    boxCommand(
      'exec',
      'sh',
      '-c',
      `printf '[Unit]\\nRefuseManualStart=yes\\n[Service]\\nExecStart=/bin/sleep infinity\\n' > /etc/systemd/system/${unit} && systemctl daemon-reload`,
    );
    try {
      await withServer({ ...fixtureConfig, services: [...fixtureConfig.services, unit] }, async (own) => {
        await withBrowser(async ({ page }) => {
          await signIn(page, own);
          const row = serviceRow(page, unit);
          const reply = page.waitForResponse((r) => r.url().endsWith(`/api/services/${unit}/start`));
          await (await rowButton(row, 'Start')).click();
          expect((await reply).status()).toBe(500);
          const line = statusLine(row);
          await expect.poll(() => line.locator('p').first().textContent(), until).toBe('Could not start: systemd refused it.');
          expect(await line.getAttribute('data-tone')).toBe('bad');
          expect(await line.getByTestId('failure-detail').textContent()).toMatch(/^start tw-e2e-refuse\.service: .*refused/);
          await expect.poll(() => page.getByTestId('announcer').textContent()).toBe(`${unit}: Could not start: systemd refused it.`);

          const summary = page.waitForResponse((r) => r.url().endsWith('/api/status'));
          await page.getByRole('button', { name: 'Refresh' }).click();
          await summary;
          expect(await line.locator('p').first().textContent()).toBe('Could not start: systemd refused it.');

          // The next action of the row replaces it.
          await (await rowButton(row, 'Restart')).click();
          await page.getByRole('dialog').getByRole('button', { name: 'Restart', exact: true }).click();
          await expect.poll(() => line.locator('p').first().textContent(), until).toBe('Could not restart: systemd refused it.');
        });
      });
    } finally {
      boxCommand('exec', 'sh', '-c', `systemctl stop ${unit}; rm -f /etc/systemd/system/${unit}; systemctl daemon-reload`);
    }
  });

  it("shows a unit's real journal lines and reloads them on every opening", async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-logger.service');
      const logs = page.waitForResponse((r) => r.url().includes('/api/services/tw-logger.service/logs'));
      await row.getByRole('button', { name: 'Logs' }).click();
      const reply = await logs;
      expect(new URL(reply.url()).searchParams.get('lines')).toBe('100');

      const entries = row.getByTestId('log-entry');
      await expect.poll(() => entries.count(), until).toBe(100);
      expect(await entries.last().textContent()).toMatch(/ line 150$/);
      expect(await entries.first().textContent()).toMatch(/ line 51$/);
      const time = await entries.last().locator('span').first().textContent();
      expect(time).toMatch(/\d{1,2}:\d{2}:\d{2}/);
      expect(time).not.toMatch(/\d{4}/);
      expect(await row.getByText('Loading logs…').count()).toBe(0);

      await row.getByRole('button', { name: 'Logs' }).click();
      expect(await row.getByTestId('log-panel').count()).toBe(0);
      const again = page.waitForRequest((r) => r.url().includes('/api/services/tw-logger.service/logs?lines=100'));
      await row.getByRole('button', { name: 'Logs' }).click();
      await again;
      await expect.poll(() => entries.count(), until).toBe(100);

      const quiet = serviceRow(page, 'tw-slow.service');
      await quiet.getByRole('button', { name: 'Logs' }).click();
      await quiet.getByText('No entries found.').waitFor();
    });
  });

  it('shows a journal line that holds a right-to-left override in the order it was written', async () => {
    // A transient unit of the box writes the line and stays loaded.
    const unit = `tw-bidi-${process.pid}.service`;
    const line = 'user \u202Enimda\u202C logged in';
    boxCommand('exec', 'systemd-run', '--quiet', `--unit=${unit}`, '-p', 'RemainAfterExit=yes', 'echo', line);
    const own = new TarnwickServer({ ...fixtureConfig, services: [unit] });
    await own.start();
    try {
      const stored = async () =>
        (await own.api<LogEntry[]>(`/api/services/${unit}/logs`)).map((e) => e.message);
      await expect.poll(stored, until).toContain(line);
      await withBrowser(async ({ page }) => {
        await signIn(page, own);
        const row = serviceRow(page, unit);
        await row.getByRole('button', { name: 'Logs' }).click();
        const entry = row.getByTestId('log-entry').filter({ hasText: 'logged in' });
        await entry.waitFor();
        // Where each letter of "nimda" is drawn: left to right, as stored.
        const lefts = await entry.evaluate((el) => {
          const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let node = walker.nextNode(); node; node = walker.nextNode()) {
            const at = node.textContent!.indexOf('nimda');
            if (at < 0) continue;
            return [0, 1, 2, 3, 4].map((i) => {
              const range = document.createRange();
              range.setStart(node!, at + i);
              range.setEnd(node!, at + i + 1);
              return range.getBoundingClientRect().left;
            });
          }
          return [];
        });
        expect(lefts).toHaveLength(5);
        for (let i = 1; i < lefts.length; i++) expect(lefts[i]).toBeGreaterThan(lefts[i - 1]);
        expect(await entry.textContent()).toMatch(/ user \[U\+202E\]nimda\[U\+202C\] logged in$/);
      });
    } finally {
      await own.stop();
      own.dispose();
      boxCommand('exec', 'systemctl', 'stop', unit);
    }
  });

  it('updates a package and shows it up to date once the summary says so', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const status = await server.api<Status>('/api/status');
      const alpha = status.packages.find((p) => p.name === 'tw-pkg-alpha');
      expect(alpha?.hasUpdate).toBe(true);

      const card = packageCard(page, 'tw-pkg-alpha');
      await card.getByText('→ 2.0').waitFor();
      expect(await packageCard(page, 'tw-pkg-gamma').getByRole('button').count()).toBe(0);

      packagesTouched = true;
      const reply = page.waitForResponse((r) => r.url().endsWith('/api/packages/tw-pkg-alpha/update'));
      const summary = page.waitForRequest((r) => r.url().endsWith('/api/status'));
      await card.getByRole('button', { name: 'Update tw-pkg-alpha' }).click();
      // Update asks first; the sheet's Update confirms.
      await page.getByRole('dialog', { name: 'Update tw-pkg-alpha?' }).getByRole('button', { name: 'Update', exact: true }).click();
      expect((await reply).status()).toBe(202);
      await summary;
      // Update goes; the job's outcome, with its Dismiss button, may come before or after that.
      await expect.poll(() => card.getByRole('button', { name: 'Update' }).count(), until).toBe(0);
      expect(await card.getByLabel('Up to date').count()).toBe(1);
      await card.getByTestId('job-outcome').getByText(/^Updated( to 2\.0)? · restarted tw-restart-target\.service$/).waitFor(until);
      // The pressed button is gone; the focus stays with its card.
      expect(await isFocused(card)).toBe(true);
      expect(await card.locator('[role=alert]').count()).toBe(0);
    });
  });

  it('lays out for phone, tablet and desktop widths', async () => {
    await withBrowser(async ({ page }) => {
      await page.setViewportSize({ width: 375, height: 800 });
      await page.goto(`${server.url}/login`);
      await screenshot(page, 'signin-375');
      await signIn(page, server);
      const logger = serviceRow(page, 'tw-logger.service');
      await logger.getByRole('button', { name: 'Actions for tw-logger.service' }).click();
      await page.getByRole('menuitem', { name: 'Show logs for tw-logger.service' }).click();
      await logger.getByTestId('log-entry').first().waitFor();

      const grid = page.getByRole('region', { name: 'Packages' }).locator('.grid');
      const columns = () => grid.evaluate((el) => getComputedStyle(el).gridTemplateColumns.split(' ').length);
      const active = serviceRow(page, 'tw-active.service');
      // Labelled buttons from 40rem; below it, an actions menu and the name on a line of its own.
      const layout = async () => ({
        labelled: await active.getByRole('button', { name: 'Stop tw-active.service', exact: true }).count(),
        menu: await active.getByRole('button', { name: 'Actions for tw-active.service' }).count(),
        nameAlone: await active.evaluate((row) => {
          const name = row.querySelector('[data-unit-name]')!.getBoundingClientRect();
          const badge = row.querySelector('[data-testid=state-badge]')!.getBoundingClientRect();
          return badge.top >= name.bottom;
        }),
      });

      for (const [width, cols, wide] of [
        [375, 1, false],
        [800, 2, true],
        [1280, 3, true],
      ] as const) {
        await page.setViewportSize({ width, height: 900 });
        expect(await columns()).toBe(cols);
        expect(await layout()).toEqual({ labelled: wide ? 1 : 0, menu: wide ? 0 : 1, nameAlone: !wide });
        expect(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth)).toBe(true);
        await screenshot(page, `dashboard-${width}`);
      }
    }, 375);
  });

  it('signs out within the page, and history does not lead back in', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      await page.evaluate(() => ((window as unknown as { stay: number }).stay = 1));
      await page.getByRole('button', { name: 'Sign out' }).click();
      await page.waitForURL(`${server.url}/login`);
      expect(await page.evaluate(() => localStorage.getItem('tarnwick_token'))).toBeNull();
      expect(await page.evaluate(() => (window as unknown as { stay?: number }).stay)).toBe(1);
      expect(await page.getByText('Session expired').count()).toBe(0);

      await page.goBack();
      await page.waitForURL(`${server.url}/login`);
      await page.getByPlaceholder('Bearer token').waitFor();
    });
  });

  it('a saved token that the server rejects leads to a fresh load of /login', async () => {
    await withBrowser(async ({ page }) => {
      await page.goto(`${server.url}/login`);
      await page.evaluate(() => localStorage.setItem('tarnwick_token', 'revoked-token'));
      const documents: string[] = [];
      page.on('request', (r) => r.resourceType() === 'document' && documents.push(new URL(r.url()).pathname));
      await page.goto(`${server.url}/`);
      await page.waitForURL(`${server.url}/login`);
      await page.getByPlaceholder('Bearer token').waitFor();
      expect(await page.evaluate(() => localStorage.getItem('tarnwick_token'))).toBeNull();
      expect(documents).toEqual(['/', '/login']);
      expect(await page.getByRole('status').filter({ hasText: 'Session expired' }).count()).toBe(1);

      // Said once: a later visit of the sign-in screen is a plain one.
      await page.reload();
      await page.getByPlaceholder('Bearer token').waitFor();
      expect(await page.getByText('Session expired').count()).toBe(0);
    });
  });

  it('keeps the last summary on screen, and says that it is the last one, when the server stops', async () => {
    const own = new TarnwickServer();
    await own.start();
    try {
      await withBrowser(async ({ page }) => {
        await signIn(page, own);
        // What the page shows of the host, the note about the connection aside.
        const shown = () =>
          page
            .locator('main > :not([data-testid=connection-problem])')
            .evaluateAll((els) => els.map((e) => (e as HTMLElement).innerText).join('\n'));
        const before = await shown();
        await own.stop();

        const spinner = page.locator('header svg.animate-spin');
        await page.getByRole('button', { name: 'Refresh' }).click();
        await spinner.waitFor({ state: 'attached', timeout: 5_000 });
        await spinner.waitFor({ state: 'detached', timeout: 15_000 });

        expect(await shown()).toBe(before);
        const alert = page.getByRole('alert');
        await alert.waitFor();
        // A sentence, not the browser's text; that is kept behind "Details".
        expect(await alert.locator('p').first().textContent()).toMatch(
          /^Tarnwick is not answering\. Showing the state of \d{1,2}:\d{2}:\d{2}( [AP]M)?\. Retrying…$/,
        );
        expect(await alert.getByTestId('failure-detail').textContent()).not.toBe('');
        expect(await page.getByRole('alert').count()).toBe(1);
        expect(await page.getByText('Loading…').count()).toBe(0);
        expect(page.url()).toBe(`${own.url}/`);
      });
    } finally {
      await own.stop();
      own.dispose();
    }
  });

  it('with no summary yet, a failed first request says so with a retry, and Refresh loads the page again', async () => {
    const own = new TarnwickServer();
    await own.start();
    try {
      await withBrowser(async ({ page }) => {
        await page.goto(`${own.url}/login`);
        await page.evaluate((t) => localStorage.setItem('tarnwick_token', t), own.token);
        await own.stop();
        // Go to the dashboard within the page: the page itself cannot load now.
        await page.evaluate(() => {
          history.pushState(null, '', '/');
          dispatchEvent(new PopStateEvent('popstate'));
        });
        const loading = page.getByText('Loading…');
        await loading.waitFor();
        const refresh = page.getByRole('button', { name: 'Refresh' });
        expect(await refresh.isDisabled()).toBe(false);
        expect(await page.locator('header svg.animate-spin').count()).toBe(0);
        await loading.waitFor({ state: 'detached', timeout: 15_000 });
        expect(await page.locator('main > :not([data-testid=connection-problem])').count()).toBe(0);
        const alert = page.getByRole('alert');
        expect(await alert.count()).toBe(1);
        expect(await alert.locator('p').first().textContent()).toBe('Tarnwick is not answering. Retrying…');
        expect(await alert.getByRole('button', { name: 'Retry' }).count()).toBe(1);

        await own.start();
        await refresh.click();
        await loading.waitFor();
        await page.getByRole('heading', { name: 'Services' }).waitFor();
        expect(await loading.count()).toBe(0);
        expect(await page.getByRole('alert').count()).toBe(0);
      });
    } finally {
      await own.stop();
      own.dispose();
    }
  });
});

describe('while requests run', () => {
  it('keeps the focus on a pressed action, ignores presses until it ends, and leaves open logs alone', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-restart-target.service');
      const logRequests: string[] = [];
      page.on('request', (r) => r.url().includes('/logs') && logRequests.push(r.url()));
      const logs = page.waitForResponse((r) => r.url().includes('/api/services/tw-restart-target.service/logs'));
      await row.getByRole('button', { name: 'Logs' }).click();
      await logs;

      const path = '/api/services/tw-restart-target.service/restart';
      const hold = await holdRequests(page, `**${path}`);
      const restart = row.locator('button[data-action="restart"]');
      await restart.click();
      const sheet = page.getByRole('dialog', { name: 'Restart tw-restart-target.service?' });
      await sheet.waitFor();
      expect(hold.seen).toHaveLength(0);
      await sheet.getByRole('button', { name: 'Restart', exact: true }).click();
      await expect.poll(() => restart.getAttribute('aria-busy')).toBe('true');
      expect(await restart.getAttribute('aria-disabled')).toBe('true');
      expect(await isFocused(restart)).toBe(true);
      expect(await restart.locator('svg.animate-spin').count()).toBe(1);
      await restart.click({ force: true });
      await restart.press('Enter');
      await restart.press(' ');

      const reply = page.waitForResponse((r) => r.url().endsWith(path));
      const summary = page.waitForResponse((r) => r.url().endsWith('/api/status'));
      hold.release();
      expect((await reply).status()).toBe(202);
      await summary;
      // Busy until the unit shows how the restart went.
      await expect.poll(() => restart.getAttribute('aria-busy'), until).toBeNull();
      expect(await statusLine(row).textContent()).toBe('Restarted: now active (running)');
      expect(await restart.getAttribute('aria-disabled')).toBeNull();
      expect(await isFocused(restart)).toBe(true);
      expect(hold.seen).toHaveLength(1);

      const again = page.waitForResponse((r) => r.url().endsWith('/api/status'));
      await page.getByRole('button', { name: 'Refresh' }).click();
      await again;
      expect(logRequests).toHaveLength(1);
      expect(await row.getByTestId('log-panel').count()).toBe(1);
    });
  });

  it('takes an action again once it has ended, also when another one was pressed while it ran', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-echo@one.service');
      await expect.poll(() => badge(row).textContent()).toBe('active');
      const path = '/api/services/tw-echo%40one.service/restart';
      const hold = await holdRequests(page, `**${path}`);
      await (await rowButton(row, 'Restart')).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Restart', exact: true }).click();
      await expect.poll(() => hold.seen.length).toBe(1);
      // Stop while the restart is still on its way; it reaches the server first.
      await clickAction(page, row, 'Stop', '/api/services/tw-echo%40one.service/stop');
      const restarted = page.waitForResponse((r) => r.url().endsWith(path));
      hold.release();
      expect((await restarted).status()).toBe(202);
      await expect.poll(() => badge(row).textContent(), until).toBe('active');

      await clickAction(page, row, 'Restart', path);
      expect(hold.seen).toHaveLength(2);
      await expect.poll(() => badge(row).textContent(), until).toBe('active');
    });
  });

  it("keeps the old lines while logs reload; a failed reload goes into the row's error line until its next action", async () => {
    const own = new TarnwickServer();
    await own.start();
    try {
      await withBrowser(async ({ page }) => {
        await signIn(page, own);
        const logger = serviceRow(page, 'tw-logger.service');
        const target = serviceRow(page, 'tw-restart-target.service');
        const toggle = (row: Locator) => row.getByRole('button', { name: 'Logs' });
        const entries = logger.getByTestId('log-entry');
        await toggle(logger).click();
        await expect.poll(() => entries.count(), until).toBe(100);
        await toggle(logger).click();
        await toggle(target).click();
        await target.getByText('No entries found.').waitFor();
        await toggle(target).click();

        const hold = await holdRequests(page, '**/api/services/tw-logger.service/logs*');
        await toggle(logger).click();
        const loading = logger.getByText('Loading logs…');
        await loading.waitFor();
        expect(await entries.count()).toBe(100);
        hold.release();
        await loading.waitFor({ state: 'detached' });
        expect(await entries.count()).toBe(100);
        expect(hold.seen).toHaveLength(1);
        await page.unrouteAll();
        await toggle(logger).click();

        await own.stop();
        for (const row of [logger, target]) {
          await toggle(row).click();
          await row.getByRole('alert').waitFor();
          expect((await row.getByRole('alert').textContent())?.trim()).not.toBe('');
        }
        expect(await entries.count()).toBe(100);
        expect(await logger.getByText('Loading logs…').count()).toBe(0);

        await own.start();
        await clickAction(page, target, 'Restart', '/api/services/tw-restart-target.service/restart');
        expect(await target.getByRole('alert').count()).toBe(0);
        expect(await logger.getByRole('alert').count()).toBe(1);
      });
    } finally {
      await own.stop();
      own.dispose();
    }
  });
});

describe("the page's own protection", () => {
  it('serves the page under a strict policy that sign-in, data, an action and logs never break', async () => {
    await withBrowser(async ({ page }) => {
      const violations: string[] = [];
      const errors: string[] = [];
      await page.exposeFunction('reportViolation', (v: string) => violations.push(v));
      await page.addInitScript(() =>
        document.addEventListener('securitypolicyviolation', (e) =>
          (window as unknown as { reportViolation: (v: string) => void }).reportViolation(
            `${e.effectiveDirective} ${e.blockedURI}`,
          ),
        ),
      );
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      page.on('pageerror', (e) => errors.push(e.message));
      const fileReplies: Array<{ url: string; headers: Record<string, string> }> = [];
      const apiReplies: Array<Record<string, string>> = [];
      page.on('response', (r) => {
        if (new URL(r.url()).pathname.startsWith('/api/')) apiReplies.push(r.headers());
        else fileReplies.push({ url: r.url(), headers: r.headers() });
      });

      await signIn(page, server);
      const row = serviceRow(page, 'tw-logger.service');
      await row.getByRole('button', { name: 'Logs' }).click();
      await expect.poll(() => row.getByTestId('log-entry').count(), until).toBe(100);
      const target = serviceRow(page, 'tw-restart-target.service');
      await clickAction(page, target, 'Restart', '/api/services/tw-restart-target.service/restart');
      await page.getByRole('heading', { name: 'Timers' }).waitFor();

      expect(violations).toEqual([]);
      expect(errors).toEqual([]);
      expect(fileReplies.map((r) => new URL(r.url).pathname)).toEqual(
        expect.arrayContaining(['/login', expect.stringMatching(/^\/assets\/index-.*\.js$/)]),
      );
      for (const { url, headers } of fileReplies) {
        expect(headers['content-security-policy'], url).toBe(
          "default-src 'self'; base-uri 'none'; object-src 'none'; form-action 'self'; frame-ancestors 'none'",
        );
        expect(headers['x-frame-options'], url).toBe('DENY');
        expect(headers['referrer-policy'], url).toBe('no-referrer');
        expect(headers['x-content-type-options'], url).toBe('nosniff');
      }
      expect(apiReplies.length).toBeGreaterThan(0);
      for (const headers of apiReplies) expect(headers['content-security-policy']).toBeUndefined();

      // The policy is in force: a script written into the page does not run,
      // and the refusal is seen by the same watch that saw none above.
      await page.evaluate(() => {
        const s = document.createElement('script');
        s.textContent = 'window.ranInline = true';
        document.body.append(s);
      });
      await expect.poll(() => violations).toEqual(['script-src-elem inline']);
      expect(await page.evaluate(() => (window as unknown as { ranInline?: boolean }).ranInline)).toBeUndefined();
    });
  });
});

describe('honest and accessible', () => {
  it('asks before Stop in a sheet; Escape or Cancel takes it back; the outcome is announced with the unit', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-echo@one.service');
      await expect.poll(() => badge(row).textContent()).toBe('active');
      const posts: string[] = [];
      page.on('request', (r) => r.method() === 'POST' && posts.push(new URL(r.url()).pathname));
      const stop = row.locator('button[data-action="stop"]');
      const sheet = page.getByRole('dialog', { name: 'Stop tw-echo@one.service?' });

      await stop.click();
      await sheet.waitFor();
      await page.keyboard.press('Escape');
      await sheet.waitFor({ state: 'detached' });
      expect(await isFocused(stop)).toBe(true);
      await stop.click();
      await sheet.getByRole('button', { name: 'Cancel' }).click();
      await sheet.waitFor({ state: 'detached' });
      expect(await isFocused(stop)).toBe(true);
      expect(posts).toEqual([]);

      await clickAction(page, row, 'Stop', '/api/services/tw-echo%40one.service/stop');
      // The unit's own state is read before the stop, to tell the outcome from it.
      expect(posts).toEqual(['/api/services/tw-echo%40one.service/stop']);
      await expect
        .poll(() => page.getByTestId('announcer').textContent(), until)
        .toBe('tw-echo@one.service: Stopped: now inactive (dead)');
      await expect.poll(() => badge(row).textContent(), until).toBe('inactive');
      // Start asks nothing, and its button is the one that was Stop: the focus stays.
      const start = row.locator('button[data-action="start"]');
      expect(await isFocused(start)).toBe(true);
      await clickAction(page, row, 'Start', '/api/services/tw-echo%40one.service/start');
      await expect.poll(() => badge(row).textContent(), until).toBe('active');
      expect(await isFocused(row.locator('button[data-action="stop"]'))).toBe(true);
    });
  });

  it('asks for the summary every second while a unit starts, offers Stop then, and calms down once it runs', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-slow.service');
      await expect.poll(() => badge(row).textContent()).toBe('inactive');
      const summaries: number[] = [];
      page.on('request', (r) => r.url().endsWith('/api/status') && summaries.push(Date.now()));

      await clickAction(page, row, 'Start', '/api/services/tw-slow.service/start');
      await expect.poll(() => badge(row).textContent(), until).toBe('activating');
      const buttons = () => row.getByRole('button').evaluateAll((els) => els.map((e) => e.getAttribute('aria-label')));
      expect(await buttons()).toEqual([
        'Stop tw-slow.service',
        'Restart tw-slow.service',
        'Details for tw-slow.service',
        'Logs for tw-slow.service',
      ]);
      // At 30 s apart, not one more would come while it starts (five seconds).
      const whileStarting = summaries.length;
      await expect.poll(() => summaries.length, until).toBeGreaterThanOrEqual(whileStarting + 2);
      await expect.poll(() => badge(row).textContent(), until).toBe('active');
      await expect.poll(() => statusLine(row).textContent(), until).toBe('Started: now active (running)');

      const settled = summaries.length;
      await new Promise((res) => setTimeout(res, 3_000));
      expect(summaries.length).toBe(settled);

      await clickAction(page, row, 'Stop', '/api/services/tw-slow.service/stop');
      await expect.poll(() => badge(row).textContent(), until).toBe('inactive');
    });
  });

  it("shows the server's text and a retry when the summary is answered with 503", async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      let refuse = true;
      await page.route('**/api/status', (route) =>
        refuse
          ? route.fulfill({ status: 503, contentType: 'text/plain; charset=utf-8', body: 'proxy: upstream busy\n' })
          : route.continue(),
      );
      await page.getByRole('button', { name: 'Refresh' }).click();
      const alert = page.getByRole('alert');
      await alert.waitFor();
      expect(await alert.locator('p').first().textContent()).toMatch(
        /^Tarnwick could not answer just now\. Showing the state of \d.*\. Retrying…$/,
      );
      expect(await alert.getByTestId('failure-detail').textContent()).toBe('proxy: upstream busy');
      expect(await page.getByRole('heading', { name: 'Services' }).count()).toBe(1);

      refuse = false;
      const summary = page.waitForResponse((r) => r.url().endsWith('/api/status'));
      await alert.getByRole('button', { name: 'Retry' }).click();
      expect((await summary).status()).toBe(200);
      await alert.waitFor({ state: 'detached' });
    });
  });

  it('says "unavailable" for every section when the system bus cannot be reached', async () => {
    const own = new TarnwickServer(fixtureConfig, { DBUS_SYSTEM_BUS_ADDRESS: 'unix:path=/nonexistent/bus' });
    await own.start();
    try {
      await withBrowser(async ({ page }) => {
        await signIn(page, own);
        const notes = page.getByTestId('unavailable');
        await expect.poll(() => notes.count(), until).toBe(3);
        const texts = await notes.allTextContents();
        expect(texts[0]).toMatch(/^Unavailable: packagekit unavailable: /);
        expect(texts[1]).toMatch(/^Unavailable: systemd unavailable: /);
        expect(texts[2]).toBe(texts[1]);
        expect(await page.getByLabel('Up to date').count()).toBe(0);
        expect(await page.getByLabel('Update state unknown').count()).toBe(fixtureConfig.packages.length);
      });
    } finally {
      await own.stop();
      own.dispose();
    }
  });

  it('opens the logs at the newest line, filters them by level, and says how old the summary is', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      expect(await page.getByTestId('updated-ago').textContent()).toMatch(/^updated \d+ s ago$/);
      const row = serviceRow(page, 'tw-logger.service');
      await row.getByRole('button', { name: 'Logs' }).click();
      const entries = row.getByTestId('log-entry');
      await expect.poll(() => entries.count(), until).toBe(100);
      const panel = row.getByTestId('log-panel');
      const inView = async (l: Locator) => {
        const [p, e] = [await panel.boundingBox(), await l.boundingBox()];
        return e!.y >= p!.y && e!.y + e!.height <= p!.y + p!.height;
      };
      expect(await panel.evaluate((el) => el.scrollHeight > el.clientHeight)).toBe(true);
      expect(await inView(entries.last())).toBe(true);
      expect(await inView(entries.first())).toBe(false);

      const level = row.getByRole('combobox', { name: 'Show' });
      await level.selectOption({ label: 'errors' });
      expect(await entries.count()).toBe(0);
      await row.getByText('No entries at this level.').waitFor();
      await level.selectOption({ label: 'all' });
      expect(await entries.count()).toBe(100);
      expect(await inView(entries.last())).toBe(true);
    });
  });

  it('has a favicon served from memory', async () => {
    await withBrowser(async ({ page }) => {
      await page.goto(`${server.url}/login`);
      const href = await page.locator('link[rel=icon]').getAttribute('href');
      expect(href).toMatch(/^\/assets\/favicon-.*\.svg$/);
      const res = await fetch(server.url + href!);
      expect(res.status).toBe(200);
      expect(res.headers.get('content-type')).toBe('image/svg+xml');
      expect(await res.text()).toMatch(/^<svg /);
    });
  });

  for (const scheme of ['dark', 'light'] as const) {
    it(`in the ${scheme} theme: text contrast of at least 4.5:1, targets of 44 px on phones, screenshots`, async () => {
      await withBrowser(async ({ page }) => {
        await page.emulateMedia({ colorScheme: scheme });
        await signIn(page, server);
        const logger = serviceRow(page, 'tw-logger.service');
        await logger.getByRole('button', { name: 'Actions for tw-logger.service' }).click();
        await page.getByRole('menuitem', { name: 'Show logs for tw-logger.service' }).click();
        await logger.getByTestId('log-entry').first().waitFor();
        // A failed unit's line and a question, so that their colours are measured too.
        await serviceRow(page, 'tw-failing.service').locator('[data-testid=status-line][data-tone=bad]').waitFor(until);
        await page.getByRole('button', { name: 'Sign out' }).focus();

        for (const width of [375, 800, 1280]) {
          await page.setViewportSize({ width, height: 900 });
          expect(await lowContrastTexts(page), `${scheme} at ${width}`).toEqual([]);
          if (width < 640) expect(await smallTargets(page), `${scheme} at ${width}`).toEqual([]);
          await screenshot(page, `dashboard-${scheme}-${width}`);
        }
        await serviceRow(page, 'tw-active.service').locator('button[data-action="stop"]').click();
        await page.getByRole('dialog', { name: 'Stop tw-active.service?' }).waitFor();
        expect(await lowContrastTexts(page), `${scheme}, asking`).toEqual([]);
        await page.keyboard.press('Escape');
      }, 375);
    });
  }
});

describe('host', () => {
  it('names the host in the header and the title, and says which packages ask for a reboot', async () => {
    const run = mkdtempSync(join(tmpdir(), 'tarnwick-run-'));
    const marker = join(run, 'reboot-required');
    const srv = new TarnwickServer(fixtureConfig, { TARNWICK_REBOOT_REQUIRED: marker });
    try {
      await srv.start();
      const host = await srv.api<Host>('/api/host');
      expect(host.hostname).not.toBe('');
      await withBrowser(async ({ page }) => {
        await signIn(page, srv);
        await page.getByTestId('hostname').getByText(host.hostname, { exact: true }).waitFor();
        expect(await page.title()).toBe(`${host.hostname} · Tarnwick`);
        const reboot = page.locator('[data-testid=attention-item][data-key=reboot]');
        await page.getByTestId('attention').waitFor();
        expect(await reboot.count()).toBe(0);

        writeFileSync(marker, '*** System restart required ***\n');
        writeFileSync(`${marker}.pkgs`, 'linux-image-amd64\nlibc6\n');
        await page.reload();
        // In the attention strip; no package behind it is managed, so it leads to no row.
        await reboot.waitFor(until);
        expect(await reboot.textContent()).toMatch(/^Reboot required by (linux-image-amd64, libc6|libc6, linux-image-amd64)$/);
        expect(await reboot.getByRole('link').count()).toBe(0);
      });
    } finally {
      await srv.stop();
      srv.dispose();
      rmSync(run, { recursive: true, force: true });
    }
  });
});

describe('update jobs', () => {
  it('locks Update for the whole job, also after a reload, shows its progress, then its outcome until dismissed; Check for updates reads the list again after its job', async () => {
    // PackageKit's dummy backend takes about 20 s over an update and reports its progress.
    boxCommand('backend', 'dummy');
    const dummy = new TarnwickServer({ ...fixtureConfig, packages: ['powertop'], restartServices: { powertop: 'tw-restart-target.service' } });
    try {
      await dummy.start();
      await withBrowser(async ({ page }) => {
        const updates: string[] = [];
        page.on('request', (r) => {
          if (r.method() === 'POST' && r.url().endsWith('/update')) updates.push(r.url());
        });
        await signIn(page, dummy);
        const card = packageCard(page, 'powertop');
        const button = card.getByRole('button', { name: 'Update powertop' });
        const reply = page.waitForResponse((r) => r.url().endsWith('/api/packages/powertop/update'));
        await button.click();
        await page.getByRole('dialog', { name: 'Update powertop?' }).getByRole('button', { name: 'Update', exact: true }).dblclick();
        expect((await reply).status()).toBe(202);
        const progress = card.getByTestId('job-progress');
        await progress.waitFor(until);
        // A locked button refuses the press itself: it is given regardless.
        await button.click({ force: true });
        expect(await button.getAttribute('aria-disabled')).toBe('true');

        // After a reload the page learns of the running job from the jobs list.
        await page.reload();
        await card.getByTestId('job-progress').waitFor(until);
        expect(await card.getByRole('button', { name: 'Update' }).getAttribute('aria-disabled')).toBe('true');
        await expect.poll(() => card.getByRole('progressbar').getAttribute('aria-valuenow'), until).toMatch(/^[0-9]+$/);
        // PackageKit's phases in words, never its own status names.
        expect(await progress.textContent()).toMatch(
          /^(Queued|Preparing|Downloading|Installing|Finishing|Checking signatures|Waiting for .*|Restarting tw-restart-target\.service)$/,
        );

        const outcome = card.getByTestId('job-outcome');
        await outcome.waitFor({ timeout: 90_000 });
        expect(await outcome.textContent()).toMatch(/^Updated.* · restarted tw-restart-target\.service$/);
        expect(await progress.count()).toBe(0);
        await card.getByRole('button', { name: 'Dismiss' }).click();
        expect(await outcome.count()).toBe(0);
        // The double click and the press while the job ran started one transaction.
        expect(updates).toHaveLength(1);

        // Check for updates: the refresh job, then the summary once it has ended.
        const ended = new Set<string>();
        page.on('response', async (r) => {
          if (!r.url().endsWith('/api/jobs')) return;
          for (const j of (await r.json().catch(() => [])) as Job[])
            if (j.kind === 'refresh' && j.endedAt !== null) ended.add(j.id);
        });
        const refreshed = page.waitForResponse((r) => r.url().endsWith('/api/packages/refresh'));
        await page.getByRole('button', { name: 'Check for updates' }).click();
        const refresh = await refreshed;
        expect(refresh.status()).toBe(202);
        const id = (await refresh.headerValue('location'))!.split('/').pop()!;
        await page.waitForRequest((r) => r.url().endsWith('/api/status') && ended.has(id), { timeout: 90_000 });
      });
    } finally {
      await dummy.stop();
      dummy.dispose();
      boxCommand('backend', 'apt');
    }
  });

  it("shows a failed update with PackageKit's text and offers Update again", async () => {
    resetBoxPackages();
    packagesTouched = true;
    // dpkg runs the installed version's prerm first on an upgrade; when it fails, so does the update.
    const prerm = join(requireEnv('BOX_ROOT'), 'var/lib/dpkg/info/tw-pkg-alpha.prerm');
    writeFileSync(prerm, '#!/bin/sh\necho refusing >&2\nexit 1\n');
    chmodSync(prerm, 0o755);
    // The shared server still holds the update list it read before the reset.
    await server.api('/api/status?forceRefresh=true');
    try {
      await withBrowser(async ({ page }) => {
        await signIn(page, server);
        const card = packageCard(page, 'tw-pkg-alpha');
        const reply = page.waitForResponse((r) => r.url().endsWith('/api/packages/tw-pkg-alpha/update'));
        await card.getByRole('button', { name: 'Update tw-pkg-alpha' }).click();
        await page.getByRole('dialog').getByRole('button', { name: 'Update', exact: true }).click();
        expect((await reply).status()).toBe(202);
        // An earlier test's update of the package may still show its outcome until this job's replaces it.
        const outcome = card.getByTestId('job-outcome');
        await expect.poll(() => outcome.textContent(), { timeout: 90_000, interval: 250 }).toMatch(/^Update failed: \S/);
        expect(await card.getByTestId('job-progress').count()).toBe(0);
        const button = card.getByRole('button', { name: 'Update tw-pkg-alpha' });
        await expect.poll(() => button.getAttribute('aria-disabled'), until).toBe(null);
        // The failure is the card's one line, and the attention strip names it with a way to the card.
        expect(await card.getByTestId('status-line').count()).toBe(1);
        const item = page.locator('[data-testid=attention-item][data-key="update-tw-pkg-alpha"]');
        expect(await item.textContent()).toMatch(/^tw-pkg-alpha: Update failed: \S/);
        await item.getByRole('link').click();
        expect(await isFocused(card)).toBe(true);
        expect(await card.getAttribute('data-highlighted')).toBe('true');
      });
    } finally {
      rmSync(prerm, { force: true });
      resetBoxPackages();
    }
  });
});

describe('package facts', () => {
  it('shows the installed and the new version, a badge on a security update, and "not installed" for a package the host lacks', async () => {
    // The old versions (an earlier test may have updated alpha), and tw-pkg-sec, absent when the box
    // starts, installed at its first version, so that its security update is pending.
    resetBoxPackages();
    packagesTouched = true;
    boxCommand('exec', 'dpkg', '-i', '/srv/pkrepo/tw-pkg-sec_1.0_all.deb');
    const srv = new TarnwickServer({
      ...fixtureConfig,
      packages: ['tw-pkg-alpha', 'tw-pkg-sec', 'tw-pkg-gamma', 'tw-pkg-absent'],
    });
    try {
      await srv.start();
      for (const scheme of ['dark', 'light'] as const) {
        await withBrowser(async ({ page }) => {
          await page.emulateMedia({ colorScheme: scheme });
          const lists: string[] = [];
          page.on('request', (r) => new URL(r.url()).pathname === '/api/packages' && lists.push(r.url()));
          await signIn(page, srv);
          const card = (name: string) => packageCard(page, name);
          const versions = (name: string) => card(name).getByTestId('status-line').textContent();
          await card('tw-pkg-sec').getByTestId('security-badge').waitFor(until);
          expect(await versions('tw-pkg-sec')).toBe('Security update available: 1.0 → 1.1');
          expect(await versions('tw-pkg-alpha')).toBe('Update available: 1.0 → 2.0');
          expect(await card('tw-pkg-alpha').getByTestId('security-badge').count()).toBe(0);
          expect(await versions('tw-pkg-gamma')).toBe('Up to date: 1.0 installed');
          expect(await card('tw-pkg-gamma').getByLabel('Up to date').count()).toBe(1);
          expect(await versions('tw-pkg-absent')).toBe('Not installed');
          // Pending security updates are listed among what needs attention.
          expect(
            await page.locator('[data-testid=attention-item][data-key="security-tw-pkg-sec"]').textContent(),
          ).toBe('Security update for tw-pkg-sec: 1.0 → 1.1');
          expect(await card('tw-pkg-absent').getByLabel('Not installed').count()).toBe(1);
          expect(await card('tw-pkg-absent').getByLabel('Up to date').count()).toBe(0);
          // One read of the list with the summary, not one per card.
          expect(lists).toHaveLength(1);
          for (const width of [375, 1280]) {
            await page.setViewportSize({ width, height: 900 });
            expect(await lowContrastTexts(page), `${scheme} at ${width}`).toEqual([]);
            await screenshot(page, `packages-${scheme}-${width}`);
          }
        });
      }
    } finally {
      await srv.stop();
      srv.dispose();
      resetBoxPackages();
    }
  });
});

describe('opening the dashboard', () => {
  it('sends its first requests from the small first script, each once, and shows their replies', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Network.enable');
      const sent: Array<{ path: string; from: string }> = [];
      cdp.on('Network.requestWillBeSent', (e) => {
        const path = new URL(e.request.url).pathname;
        if (!path.startsWith('/api/')) return;
        const frames = e.initiator.stack?.callFrames ?? [];
        sent.push({ path, from: new URL(frames.at(-1)?.url ?? 'about:blank').pathname });
      });
      const errors: string[] = [];
      page.on('console', (m) => m.type() === 'error' && errors.push(m.text()));
      page.on('pageerror', (e) => errors.push(e.message));

      // A load of the page itself with the saved token, as after a reload or a bookmark.
      await page.goto(`${server.url}/`);
      await serviceRow(page, 'tw-active.service').waitFor(until);
      await packageCard(page, 'tw-pkg-gamma').getByText('Up to date: 1.0 installed').waitFor(until);
      await page.getByTestId('hostname').waitFor(until);
      const first = ['/api/status', '/api/host', '/api/jobs', '/api/packages'];
      for (const path of first) {
        const asked = sent.filter((s) => s.path === path);
        expect(asked, path).toHaveLength(1);
        expect(asked[0].from, path).toMatch(/^\/assets\/early-[^/]*\.js$/);
      }
      expect(errors).toEqual([]);
    });
  });
});

describe('unit details and live logs', () => {
  it("expands a failed unit's details and shows systemd's own lines about it in its logs", async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      const row = serviceRow(page, 'tw-failing.service');
      await expect.poll(() => badge(row).textContent(), until).toBe('failed');
      const asked = page.waitForRequest((r) => r.url().endsWith('/api/services/tw-failing.service/details'));
      await row.getByRole('button', { name: 'Details' }).click();
      await asked;
      const details = row.getByTestId('details-panel');
      await details.getByText('Restarts').waitFor(until);
      const text = await details.textContent();
      expect(text).toMatch(/failed since.*\d/);
      expect(text).toMatch(/Exitexit-code, exited with status [1-9][0-9]*/);
      expect(text).toMatch(/Unit file(static|enabled|disabled)/);
      expect(text).not.toMatch(/Description—/);

      const logs = page.waitForRequest((r) => r.url().includes('/api/services/tw-failing.service/logs'));
      await row.getByRole('button', { name: 'Logs' }).click();
      expect(new URL((await logs).url()).searchParams.get('include')).toBe('manager,cursor');
      await row.getByText(/Main process exited, code=exited, status=/).first().waitFor(until);

      await row.getByRole('button', { name: 'Details' }).click();
      expect(await details.count()).toBe(0);
    });
  });

  it('follows a log by asking only for the entries after the last one it holds', async () => {
    await withBrowser(async ({ page }) => {
      await signIn(page, server);
      // A failed unit: a restart adds systemd's lines about it and leaves it
      // failed, as the other tests expect it.
      const row = serviceRow(page, 'tw-failing.service');
      await expect.poll(() => badge(row).textContent(), until).toBe('failed');
      await row.getByRole('button', { name: 'Logs' }).click();
      const entries = row.getByTestId('log-entry');
      await entries.first().waitFor(until);
      const before = await entries.allTextContents();

      const follow = page.waitForRequest((r) => new URL(r.url()).searchParams.has('after'));
      await row.getByRole('button', { name: 'Follow' }).click();
      expect(await row.getByRole('button', { name: 'Follow' }).getAttribute('aria-pressed')).toBe('true');
      await follow;
      // Nothing newer yet: the lines held stay as they are.
      expect(await entries.allTextContents()).toEqual(before);

      await clickAction(page, row, 'Restart', '/api/services/tw-failing.service/restart');
      await expect.poll(() => entries.count(), until).toBeGreaterThan(before.length);
      const texts = await entries.allTextContents();
      // The old lines were not read again: the new ones come after them.
      expect(texts.slice(0, before.length)).toEqual(before);
      await expect.poll(() => entries.last().textContent(), until).toMatch(/Failed with result 'exit-code'/);
      await expect.poll(() => badge(row).textContent(), until).toBe('failed');
    });
  });
});
