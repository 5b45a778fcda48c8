import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Status } from './api';
import { checkAvailability, summaryInterval } from './summary';

// Replies by path (status, body and, where it matters, reason phrase); a
// path not listed fails the test when asked.
type Reply = [number, string] | [number, string, string];
let replies: Record<string, Reply>;
let asked: string[];

beforeEach(() => {
  asked = [];
  vi.stubGlobal('localStorage', { getItem: () => 't', removeItem: () => {} });
  vi.stubGlobal(
    'fetch',
    vi.fn(async (path: string) => {
      asked.push(path);
      const reply = replies[path];
      if (!reply) throw new Error(`unexpected request for ${path}`);
      return new Response(reply[1], { status: reply[0], statusText: reply[2] });
    }),
  );
});

afterEach(() => {
  vi.unstubAllGlobals();
});

const unit = { name: 'a.service', activeState: 'active', subState: 'running', loadState: 'loaded' };
const json = (v: unknown): Reply => [200, JSON.stringify(v)];

describe('checkAvailability', () => {
  it.each<[string, Status, Record<string, Reply>, string[], string, string]>([
    [
      'asks nothing more when units and an update are there',
      { packages: [{ name: 'p', hasUpdate: true, newVersion: '2' }], services: [unit], timers: [] },
      {},
      [],
      '',
      '',
    ],
    [
      'tells an unreachable systemd from no units',
      { packages: [], services: [], timers: [] },
      { '/api/services': [503, 'systemd unavailable: connect system bus: no such file or directory\n'] },
      ['/api/services'],
      'systemd unavailable: connect system bus: no such file or directory\n',
      '',
    ],
    [
      'takes empty lists for none when systemd answers',
      { packages: [], services: [], timers: [] },
      { '/api/services': json([]) },
      ['/api/services'],
      '',
      '',
    ],
    [
      'tells an unreadable update list from "no update"',
      { packages: [{ name: 'p', hasUpdate: false }], services: [unit], timers: [] },
      { '/api/packages': [503, 'packagekit unavailable: connect system bus: refused\n'] },
      ['/api/packages'],
      '',
      'packagekit unavailable: connect system bus: refused\n',
    ],
    [
      'takes "no update" as it is when the list can be read',
      { packages: [{ name: 'p', hasUpdate: false }], services: [unit], timers: [] },
      { '/api/packages': json([{ name: 'p', hasUpdate: false }]) },
      ['/api/packages'],
      '',
      '',
    ],
    [
      'checks both at once when the bus is gone',
      { packages: [{ name: 'p', hasUpdate: false }], services: [], timers: [] },
      { '/api/services': [503, 'systemd unavailable: x\n'], '/api/packages': [500, '', 'Internal Server Error'] },
      ['/api/services', '/api/packages'],
      'systemd unavailable: x\n',
      'Internal Server Error',
    ],
  ])('%s', async (_, status, more, wantAsked, systemd, packages) => {
    replies = more;
    expect(await checkAvailability(status)).toEqual({ systemd, packages });
    expect(asked).toEqual(wantAsked);
  });

  it('fails when it was called off, rather than calling a service unavailable', async () => {
    replies = {};
    const stop = new AbortController();
    stop.abort();
    vi.stubGlobal('fetch', vi.fn(async () => Promise.reject(new DOMException('aborted', 'AbortError'))));
    await expect(checkAvailability({ packages: [], services: [], timers: [] }, stop.signal)).rejects.toThrow('aborted');
  });
});

describe('summaryInterval', () => {
  const service = (activeState: string) => ({ ...unit, activeState });
  const timer = (activeState: string) => ({
    name: 't.timer',
    activeState,
    subState: '',
    nextElapseUSecRealtime: 0,
    lastTriggerUSec: 0,
  });
  const summary = (services: Status['services'], timers: Status['timers']): Status => ({
    packages: [],
    services,
    timers,
  });

  it.each([
    ['no summary yet', undefined, 30_000],
    ['settled units', summary([service('active'), service('failed')], [timer('active')]), 30_000],
    ['a service starting', summary([service('active'), service('activating')], []), 1_000],
    ['a service stopping', summary([service('deactivating')], []), 1_000],
    ['a service reloading', summary([service('reloading')], []), 1_000],
    ['a timer changing', summary([], [timer('activating')]), 1_000],
  ])('%s: %i ms', (_, s, ms) => {
    expect(summaryInterval(s)).toBe(ms);
  });
});
