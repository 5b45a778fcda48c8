// Time from navigation to the dashboard showing its rows, in headless Chromium
// on a throttled link: a fresh profile (cold cache), then the same address
// again in that profile (warm cache).
//
//   node bench/dashboard_load.mjs URL TOKEN ROUNDS
//
// Prints {"cold":[ms...],"warm":[ms...]} as its last line.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const require = createRequire(join(repoRoot, 'dashboard', 'package.json'));
const { chromium } = require('playwright-core');

const [url, token, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 1);
const link = { offline: false, latency: 40, downloadThroughput: 1.5e6 / 8, uploadThroughput: 1.5e6 / 8 };

function chromiumPath() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  return execFileSync('which', ['chromium'], { encoding: 'utf8' }).trim();
}

// Milliseconds since the navigation began when the first service row exists.
async function load(page) {
  await page.goto(url, { waitUntil: 'commit', timeout: 60_000 });
  const handle = await page.waitForFunction(() => window.__rowsAt, undefined, { timeout: 60_000 });
  return handle.jsonValue();
}

const result = { cold: [], warm: [] };
for (let i = 0; i < rounds; i++) {
  const dir = mkdtempSync(join(tmpdir(), 'tarnwick-bench-chromium-'));
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const context = await chromium.launchPersistentContext(dir, {
    executablePath: chromiumPath(),
    headless: true,
    args,
  });
  try {
    await context.addInitScript((t) => {
      localStorage.setItem('tarnwick_token', t);
      // The moment the first row is added, not the moment a poll notices it.
      new MutationObserver((_, obs) => {
        if (document.querySelector('[data-testid="service-row"]')) {
          window.__rowsAt = performance.now();
          obs.disconnect();
        }
      }).observe(document, { childList: true, subtree: true });
    }, token);
    const page = context.pages()[0] ?? (await context.newPage());
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', link);
    result.cold.push(await load(page));
    result.warm.push(await load(page));
  } finally {
    await context.close();
    rmSync(dir, { recursive: true, force: true });
  }
}
console.log(JSON.stringify(result));
