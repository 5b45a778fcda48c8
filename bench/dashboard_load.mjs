// Time from navigation to the dashboard showing its rows, in headless Chromium
// on a throttled link: a fresh profile (cold cache), then the same address
// again in that profile (warm cache).
//
//   node bench/dashboard_load.mjs URL TOKEN ROUNDS
//
// Prints {"cold":[ms...],"warm":[ms...]} as its last line.
import { launchChromium } from '../dashboard/e2e/chromium.mjs';

const [url, token, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText || 1);
const link = { offline: false, latency: 40, downloadThroughput: 1.5e6 / 8, uploadThroughput: 1.5e6 / 8 };

// Milliseconds since the navigation began when the first service row exists.
async function load(page) {
  await page.goto(url, { waitUntil: 'commit', timeout: 60_000 });
  const handle = await page.waitForFunction(() => window.__rowsAt, undefined, { timeout: 60_000 });
  return handle.jsonValue();
}

const result = { cold: [], warm: [] };
for (let i = 0; i < rounds; i++) {
  const { context, page, close } = await launchChromium();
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
    const cdp = await context.newCDPSession(page);
    await cdp.send('Network.enable');
    await cdp.send('Network.emulateNetworkConditions', link);
    result.cold.push(await load(page));
    result.warm.push(await load(page));
  } finally {
    await close();
  }
}
console.log(JSON.stringify(result));
