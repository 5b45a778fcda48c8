import { useEffect, useRef } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { apiClient, type Job } from './api';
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

// PackageKit's status names are single words ("download", "install"); the
// bar reads them as they are, with the share done when PackageKit knows it.
export function progressText(job: Job): string {
  const status = job.state === 'queued' ? 'queued' : (job.status ?? 'running');
  return job.percentage !== null ? `${status} ${job.percentage} %` : status;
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

// The jobs list is asked for every second while a job runs, and not at all
// otherwise: an action asks for it once it has been accepted.
export function useJobs() {
  return useQuery({
    queryKey: JOBS_KEY,
    queryFn: ({ signal }) => apiClient.getJobs(signal),
    refetchInterval: (query) => (query.state.data?.some(jobRunning) ? 1_000 : false),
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
