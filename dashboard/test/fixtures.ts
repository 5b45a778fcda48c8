import type { Job } from '../src/lib/api';

// A finished update job of nginx, with `over` in place of its members.
export function job(over: Partial<Job>): Job {
  return {
    id: 'a-1',
    kind: 'update',
    package: 'nginx',
    state: 'finished',
    status: 'finished',
    percentage: 100,
    exit: 'success',
    error: null,
    lost: null,
    restart: null,
    requireRestart: null,
    startedAt: '2026-12-20T10:00:00Z',
    endedAt: '2026-12-20T10:00:20Z',
    ...over,
  };
}
