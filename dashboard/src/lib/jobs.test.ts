import { describe, expect, it } from 'vitest';
import type { Job } from './api';
import { job } from '../../test/fixtures';
import { outcomeText, packageJob, phaseText } from './jobs';


describe('outcomeText', () => {
  it.each<[string, Partial<Job>, string | undefined, string, boolean]>([
    [
      'a restart systemd reported done',
      { restart: { unit: 'nginx.service', result: 'restarted' } },
      '2.0',
      'Updated to 2.0 · restarted nginx.service',
      false,
    ],
    ['no restart configured, version unknown after a reload', {}, undefined, 'Updated', false],
    [
      'a restart that failed after a good update',
      { restart: { unit: 'nginx.service', result: 'failed: timeout' } },
      '2.0',
      'Updated to 2.0 · nginx.service failed: timeout',
      true,
    ],
    [
      "PackageKit's error text wins over the exit name",
      {
        state: 'failed',
        exit: 'failed',
        error: { code: 14, text: 'dpkg refused' },
        restart: { unit: 'nginx.service', result: 'not done because the update failed' },
      },
      '2.0',
      'Update failed: dpkg refused',
      true,
    ],
    ['a failure without an error signal names the exit', { state: 'failed', exit: 'cancelled' }, '2.0', 'Update failed: cancelled', true],
    ['a dropped watch', { state: 'lost', lost: 'shutdown' }, '2.0', 'Update not followed to its end: shutdown', true],
  ])('%s', (_, over, version, text, failed) => {
    expect(outcomeText(job(over), version)).toEqual({ text, failed });
  });
});

describe('phaseText', () => {
  it.each<[Partial<Job>, string]>([
    [{ state: 'queued', status: 'wait', percentage: null }, 'Queued'],
    [{ state: 'running', status: 'waiting-for-lock' }, 'Waiting for another package manager'],
    [{ state: 'running', status: 'wait' }, 'Waiting for another package manager'],
    [{ state: 'running', status: 'waiting-for-auth' }, 'Waiting for authorization'],
    [{ state: 'running', status: 'download', percentage: 40 }, 'Downloading'],
    [{ state: 'running', status: 'download-packagelist' }, 'Downloading'],
    [{ state: 'running', status: 'install', percentage: 0 }, 'Installing'],
    [{ state: 'running', status: 'commit' }, 'Installing'],
    [{ state: 'running', status: 'sig-check' }, 'Checking signatures'],
    [{ state: 'running', status: 'cleanup' }, 'Finishing'],
    [{ state: 'running', status: 'dep-resolve' }, 'Preparing'],
    [{ state: 'running', status: null, percentage: null }, 'Preparing'],
    // Packages in; the mapped service being restarted.
    [{ state: 'running', status: 'finished', restart: { unit: 'nginx.service', result: null } }, 'Restarting nginx.service'],
    [{ state: 'running', status: 'finished', restart: { unit: 'nginx.service', result: 'restarted' } }, 'Finishing'],
  ])('%o reads %s', (over, text) => {
    expect(phaseText(job(over))).toBe(text);
  });
});

describe('packageJob', () => {
  it("takes the newest update of the package and never a refresh or another package's", () => {
    const jobs = [
      job({ id: 'a-4', kind: 'refresh', package: null }),
      job({ id: 'a-3', package: 'nginx-extras' }),
      job({ id: 'a-2', state: 'running' }),
      job({ id: 'a-1' }),
    ];
    expect(packageJob(jobs, 'nginx')?.id).toBe('a-2');
    expect(packageJob(jobs, 'curl')).toBeUndefined();
    expect(packageJob(undefined, 'nginx')).toBeUndefined();
  });
});
