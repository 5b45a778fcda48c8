import { spawn, execFileSync, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import type { Page } from 'playwright-core';
import { launchChromium, type Chromium } from './chromium.mjs';

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

export const artifactsDir = process.env.TARNWICK_ARTIFACTS || join(repoRoot, 'test-artifacts');

export function requireEnv(name: string): string {
  const value = process.env[name];
  if (!value) throw new Error(`${name} must be set for the end-to-end tests`);
  return value;
}

async function freePort(): Promise<number> {
  return new Promise((res, rej) => {
    const srv = createServer();
    srv.once('error', rej);
    srv.listen(0, '127.0.0.1', () => {
      const addr = srv.address();
      srv.close(() => (typeof addr === 'object' && addr ? res(addr.port) : rej(new Error('no port'))));
    });
  });
}

function tomlString(s: string): string {
  return JSON.stringify(s);
}

function tomlList(items: string[]): string {
  return `[${items.map(tomlString).join(', ')}]`;
}

export interface ServerConfig {
  packages: string[];
  restartServices: Record<string, string>;
  services: string[];
  timers: string[];
}

export const fixtureConfig: ServerConfig = {
  packages: ['tw-pkg-alpha', 'tw-pkg-beta', 'tw-pkg-gamma'],
  restartServices: { 'tw-pkg-alpha': 'tw-restart-target.service' },
  services: [
    'tw-active.service',
    'tw-inactive.service',
    'tw-failing.service',
    'tw-slow.service',
    'tw-echo@one.service',
    'tw-logger.service',
    'tw-restart-target.service',
    'tw-missing.service',
  ],
  timers: ['tw-calendar.timer', 'tw-idle.timer'],
};

export class TarnwickServer {
  readonly token = randomBytes(18).toString('base64url');
  private proc: ChildProcess | null = null;
  private dir = mkdtempSync(join(tmpdir(), 'tarnwick-e2e-'));
  output = '';
  port = 0;

  // `env` adds to the environment the server is started with.
  constructor(
    private config: ServerConfig = fixtureConfig,
    private env: Record<string, string> = {},
  ) {}

  get url(): string {
    return `http://127.0.0.1:${this.port}`;
  }

  async start(): Promise<void> {
    const binary = requireEnv('TARNWICK_BINARY');
    // A restart keeps the address, so that an open page can reach it again.
    if (this.port === 0) this.port = await freePort();
    const c = this.config;
    const restart = Object.entries(c.restartServices)
      .map(([k, v]) => `${tomlString(k)} = ${tomlString(v)}`)
      .join('\n');
    const configPath = join(this.dir, 'tarnwick.toml');
    writeFileSync(
      configPath,
      `[server]\nlisten = ${tomlString(`127.0.0.1:${this.port}`)}\ntoken = ${tomlString(this.token)}\n\n` +
        `[packages]\nmanaged = ${tomlList(c.packages)}\n\n[packages.restartServices]\n${restart}\n\n` +
        `[services]\nmanaged = ${tomlList(c.services)}\n\n[timers]\nmanaged = ${tomlList(c.timers)}\n`,
    );
    const proc = spawn(binary, [configPath], {
      stdio: ['ignore', 'pipe', 'pipe'],
      env: { ...process.env, ...this.env },
    });
    this.proc = proc;
    proc.stdout!.on('data', (d: Buffer) => (this.output += d.toString()));
    proc.stderr!.on('data', (d: Buffer) => (this.output += d.toString()));
    try {
      await this.waitUntilServing(proc);
    } catch (err) {
      await this.stop();
      throw err;
    }
  }

  // The listening line comes before the socket is bound, so it says nothing
  // about readiness; and the port may belong to some other program. Ready is
  // when this server accepts this token.
  private async waitUntilServing(proc: ChildProcess): Promise<void> {
    const deadline = Date.now() + 10_000;
    let exit: string | null = null;
    // 'close' rather than 'exit': by then the output holds the last line too.
    proc.once('close', (code, signal) => (exit = signal ?? `status ${code}`));
    for (;;) {
      if (exit !== null) throw new Error(`tarnwick exited with ${exit} before serving on ${this.url}:\n${this.output}`);
      if (await this.acceptsToken()) return;
      if (Date.now() > deadline) throw new Error(`tarnwick did not serve on ${this.url} within 10 s:\n${this.output}`);
      await new Promise((res) => setTimeout(res, 50));
    }
  }

  private async acceptsToken(): Promise<boolean> {
    try {
      const res = await fetch(`${this.url}/api/auth/verify`, {
        method: 'POST',
        headers: { Authorization: `Bearer ${this.token}` },
        signal: AbortSignal.timeout(1_000),
      });
      return res.status === 200 && ((await res.json()) as { ok?: unknown }).ok === true;
    } catch {
      return false;
    }
  }

  async stop(): Promise<void> {
    const proc = this.proc;
    this.proc = null;
    if (!proc || proc.exitCode !== null || proc.signalCode !== null) return;
    await new Promise<void>((res) => {
      const kill = setTimeout(() => proc.kill('SIGKILL'), 15_000);
      proc.once('exit', () => {
        clearTimeout(kill);
        res();
      });
      proc.kill('SIGTERM');
    });
  }

  dispose(): void {
    rmSync(this.dir, { recursive: true, force: true });
  }

  async api<T>(path: string, method = 'GET'): Promise<T> {
    const res = await fetch(this.url + path, { method, headers: { Authorization: `Bearer ${this.token}` } });
    if (!res.ok) throw new Error(`${method} ${path}: ${res.status} ${await res.text()}`);
    return (await res.json()) as T;
  }
}

export type Browser = Chromium;

// Each scenario gets a browser with a profile of its own, so local storage
// never leaks from one scenario into the next.
// `scale`: device pixels per CSS pixel; 2 at a window of 2W × 2H is the
// page at 200 % zoom in a window of that size.
export function openBrowser(width = 1280, height = 900, scale = 1): Promise<Browser> {
  return launchChromium({ viewport: { width, height }, deviceScaleFactor: scale });
}

export async function screenshot(page: Page, name: string): Promise<void> {
  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), fullPage: true });
}

// One command of the box the tests run in, e.g. `boxCommand('backend', 'dummy')`.
export function boxCommand(command: string, ...args: string[]): void {
  const box = process.env.TARNWICK_BOX;
  if (!box) return;
  execFileSync(join(repoRoot, 'tests', 'system', 'box'), [command, box, ...args], { stdio: 'inherit' });
}

export function resetBoxPackages(): void {
  boxCommand('reset-packages');
}
