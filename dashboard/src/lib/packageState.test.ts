import { describe, expect, it } from 'vitest';
import type { Job } from './api';
import { job as baseJob } from '../../test/fixtures';
import { packageLine, type PackageInputs } from './packageState';

const job = (over: Partial<Job>) => baseJob({ restart: { unit: 'nginx.service', result: 'restarted' }, ...over });

function inputs(over: Partial<PackageInputs>): PackageInputs {
  return {
    pkg: { name: 'nginx', hasUpdate: true, newVersion: '1.1' },
    facts: { installed: '1.0', security: false },
    unknown: false,
    job: undefined,
    jobEndSeenAt: undefined,
    jobVersion: undefined,
    dismissed: false,
    jobPercentage: null,
    summaryAt: 1_000,
    requesting: false,
    refused: null,
    refusedAt: 0,
    ...over,
  };
}

const upToDate = { pkg: { name: 'nginx', hasUpdate: false }, facts: { installed: '1.1', security: false } };
const line = (over: Partial<PackageInputs>) => {
  const l = packageLine(inputs(over));
  return { kind: l.kind, text: l.text, offerUpdate: l.offerUpdate };
};

describe('a package card shows one state at a time', () => {
  it.each<[string, Partial<PackageInputs>, ReturnType<typeof line>]>([
    ['an update pending', {}, { kind: 'available', text: 'Update available: 1.0 → 1.1', offerUpdate: true }],
    [
      'a security update pending',
      { facts: { installed: '1.0', security: true } },
      { kind: 'available', text: 'Security update available: 1.0 → 1.1', offerUpdate: true },
    ],
    ['up to date', upToDate, { kind: 'up-to-date', text: 'Up to date: 1.1 installed', offerUpdate: false }],
    ['an unreadable update list', { ...upToDate, unknown: true }, { kind: 'unknown', text: 'Update state unknown', offerUpdate: false }],
    ['not installed', { ...upToDate, facts: { installed: null, security: false } }, { kind: 'not-installed', text: 'Not installed', offerUpdate: false }],
    ['the request on its way', { requesting: true }, { kind: 'sending', text: 'Asking for the update…', offerUpdate: true }],
    [
      'a running job, in its phase',
      { job: job({ state: 'running', status: 'download', endedAt: null }) },
      { kind: 'running', text: 'Downloading', offerUpdate: true },
    ],
    [
      'a good job that the summary, read before its end was seen, still offers',
      { job: job({}), jobVersion: '1.1', jobEndSeenAt: 2_000, summaryAt: 1_000 },
      { kind: 'outcome', text: 'Updated to 1.1 · restarted nginx.service', offerUpdate: false },
    ],
    [
      'a good job and a summary after it that agrees',
      { ...upToDate, job: job({}), jobVersion: '1.1', jobEndSeenAt: 2_000, summaryAt: 3_000 },
      { kind: 'outcome', text: 'Updated to 1.1 · restarted nginx.service', offerUpdate: false },
    ],
    [
      'a good job after which a newer version came',
      { pkg: { name: 'nginx', hasUpdate: true, newVersion: '1.2' }, facts: { installed: '1.1', security: false }, job: job({}), jobVersion: '1.1', jobEndSeenAt: 2_000, summaryAt: 1_000 },
      { kind: 'available', text: 'Update available: 1.1 → 1.2', offerUpdate: true },
    ],
    [
      'a good job whose update a summary read after it still offers',
      { job: job({}), jobVersion: '1.1', jobEndSeenAt: 2_000, summaryAt: 3_000 },
      { kind: 'available', text: 'Update available: 1.0 → 1.1', offerUpdate: true },
    ],
    [
      'a failed job, with Update offered again',
      { job: job({ state: 'failed', exit: 'failed', error: { code: 1, text: 'dpkg said no' }, restart: null }), jobEndSeenAt: 2_000 },
      { kind: 'outcome', text: 'Update failed: dpkg said no', offerUpdate: true },
    ],
    [
      'a failed job made good some other way',
      { ...upToDate, job: job({ state: 'failed', error: { code: 1, text: 'no' }, restart: null }), jobEndSeenAt: 2_000, summaryAt: 3_000 },
      { kind: 'up-to-date', text: 'Up to date: 1.1 installed', offerUpdate: false },
    ],
    ['a dismissed outcome', { ...upToDate, job: job({}), jobEndSeenAt: 2_000, dismissed: true }, { kind: 'up-to-date', text: 'Up to date: 1.1 installed', offerUpdate: false }],
    [
      'a refusal after the last job: it, not the old outcome',
      { job: job({}), jobVersion: '1.1', jobEndSeenAt: 2_000, summaryAt: 1_000, refused: { text: 'It cannot be done in its current state.', detail: 'no update available for nginx' }, refusedAt: 2_500 },
      { kind: 'outcome', text: 'Could not update: It cannot be done in its current state.', offerUpdate: true },
    ],
    [
      'a job seen ending after a refusal: the job',
      { job: job({ state: 'failed', error: { code: 1, text: 'x' }, restart: null }), jobEndSeenAt: 3_000, refused: { text: 'r', detail: '' }, refusedAt: 2_500 },
      { kind: 'outcome', text: 'Update failed: x', offerUpdate: true },
    ],
  ])('%s', (_, over, expected) => {
    expect(line(over)).toEqual(expected);
  });

  it('keeps the highest share done of the running job', () => {
    const l = packageLine(inputs({ job: job({ state: 'running', status: 'install', percentage: 40, endedAt: null }), jobPercentage: 60 }));
    expect(l.percentage).toBe(60);
  });
});
