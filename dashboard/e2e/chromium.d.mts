import type { BrowserContext, Page } from 'playwright-core';

export interface Chromium {
  context: BrowserContext;
  page: Page;
  // Closes the browser and removes its profile.
  close(): Promise<void>;
}

export function chromiumPath(): string;
export function launchChromium(options?: {
  viewport?: { width: number; height: number };
  deviceScaleFactor?: number;
}): Promise<Chromium>;
