import { useEffect, useRef } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { apiClient, type Job } from './api';
import { connectionOf } from './connection';
import { JOBS_KEY, PACKAGES_KEY, STATUS_KEY } from './queryClient';

export function jobRunning(job: Job): boolean {
  return job.state === 'queued' || job.state === 'running';
}

// The list comes newest first, so the first match is the package's current job.
export function packageJob(jobs: Job[] | undefined, name: string): Job | undefined {
  return jobs?.find((j) => j.kind === 'update' && j.package === name);
}

export function refreshJob(jobs: Job[] | undefined): Job | undefined {
  return jobs?.find((j) => j.kind === 'refresh');
}

// Why the newest check for updates failed; empty when it did not.
export function refreshFailure(job: Job | undefined): string {
  if (job === undefined || (job.state !== 'failed' && job.state !== 'lost')) return '';
  return `Check for updates failed: ${job.error?.text ?? job.lost ?? job.exit ?? 'no reason given'}`;
}

// PackageKit's statuses grouped into the phases an operator tells apart.
const phases: Array<[RegExp, string]> = [
  [/^(wait|waiting-for-lock)$/, 'Waiting for another package manager'],
  [/^waiting-for-auth$/, 'Waiting for authorization'],
  [/^(download.*|repackaging)$/, 'Downloading'],
  [/^refresh-cache$/, 'Reading the package lists'],
  [/^sig-check$/, 'Checking signatures'],
  [/^(install|update|remove|obsolete|commit|test-commit|copy-files|run-hook|scan-.*|check-.*|generate-package-list)$/, 'Installing'],
  [/^(cleanup|finished)$/, 'Finishing'],
  [/^cancel$/, 'Cancelling'],
];

// A running job's phase in words: queued, one of PackageKit's phases, or the
// restart of the mapped service once the packages are in.
export function phaseText(job: Job): string {
  if (job.state === 'queued') return 'Queued';
  if (job.restart !== null && job.restart.result === null) return `Restarting ${job.restart.unit}`;
  const status = job.status ?? '';
  for (const [pattern, text] of phases) if (pattern.test(status)) return text;
  return 'Preparing';
}

// The line a card keeps after its update ended. `version` is the version
// the update went to, when the page knew it.
export function outcomeText(job: Job, version?: string): { text: string; failed: boolean } {
  if (job.state === 'lost') return { text: `Update not followed to its end: ${job.lost ?? 'lost'}`, failed: true };
  if (job.state === 'failed') {
    const why = job.error?.text ?? job.exit ?? 'failed';
    return { text: `Update failed: ${why}`, failed: true };
  }
  let text = version ? `Updated to ${version}` : 'Updated';
  let failed = false;
  if (job.restart) {
    const result = job.restart.result;
    if (result === 'restarted') text += ` · restarted ${job.restart.unit}`;
    else if (result === null) text += ` · restarting ${job.restart.unit}`;
    else {
      text += ` · ${job.restart.unit} ${result}`;
      failed = true;
    }
  }
  return { text, failed };
}

// How often the page that polls the jobs list asks for it: every second while
// a job runs; else every 10 s, which is also how soon a server that went away
// is noticed (the list is held in the server's memory, so asking costs it no
// bus call); every 5 s while the server is not answering, so that the page
// is back soon after it is.
export const JOBS_POLL_MS = { running: 1_000, idle: 10_000, failing: 5_000 } as const;

// The jobs list. Only the one caller with `poll` asks for it at intervals;
// an action asks for it once it has been accepted.
export function useJobs({ poll = false }: { poll?: boolean } = {}) {
  const connection = connectionOf(useQueryClient());
  return useQuery({
    queryKey: JOBS_KEY,
    queryFn: ({ signal }) => apiClient.getJobs(signal),
    refetchInterval: (query) => {
      if (!poll) return false;
      if (query.state.data?.some(jobRunning)) return JOBS_POLL_MS.running;
      return connection.failing() ? JOBS_POLL_MS.failing : JOBS_POLL_MS.idle;
    },
  });
}

// When a job ends, the summary and the package list it changed are asked for again.
export function useSummaryAfterJobs(jobs: Job[] | undefined): void {
  const queryClient = useQueryClient();
  const running = useRef(new Set<string>());
  useEffect(() => {
    if (jobs === undefined) return;
    const now = new Set(jobs.filter(jobRunning).map((j) => j.id));
    const ended = [...running.current].some((id) => !now.has(id));
    running.current = now;
    if (!ended) return;
    void queryClient.invalidateQueries({ queryKey: STATUS_KEY });
    void queryClient.invalidateQueries({ queryKey: PACKAGES_KEY });
  }, [jobs, queryClient]);
}
