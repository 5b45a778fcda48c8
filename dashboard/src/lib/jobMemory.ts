import { useRef, useState } from 'react';
import type { Job, PackageResponse } from './api';
import { jobRunning } from './jobs';

// What the page remembers of update jobs beyond what the jobs list says: when
// it first saw each one ended (so that a summary read later counts as newer),
// the version each went to (once it is installed the summary no longer names
// it), the highest share done seen (PackageKit's figure can go back), and
// which outcomes the operator dismissed.
export interface JobMemory {
  endSeenAt: (id: string) => number | undefined;
  version: (id: string) => string | undefined;
  percentage: (job: Job) => number | null;
  dismissed: (id: string) => boolean;
  dismiss: (id: string) => void;
}

export function useJobMemory(jobs: Job[] | undefined, packages: PackageResponse[]): JobMemory {
  const ended = useRef(new Map<string, number>());
  const versions = useRef(new Map<string, string>());
  const highest = useRef(new Map<string, number>());
  const listSeen = useRef(false);
  const [dismissed, setDismissed] = useState<ReadonlySet<string>>(new Set());
  for (const job of jobs ?? []) {
    if (!jobRunning(job)) {
      // Ended before the page first read the list: every summary is newer.
      if (!ended.current.has(job.id)) ended.current.set(job.id, listSeen.current ? Date.now() : 0);
      continue;
    }
    const to = packages.find((p) => p.name === job.package)?.newVersion;
    if (to && !versions.current.has(job.id)) versions.current.set(job.id, to);
    if (job.percentage !== null)
      highest.current.set(job.id, Math.max(job.percentage, highest.current.get(job.id) ?? 0));
  }
  if (jobs !== undefined) listSeen.current = true;
  return {
    endSeenAt: (id) => ended.current.get(id),
    version: (id) => versions.current.get(id),
    percentage: (job) => highest.current.get(job.id) ?? null,
    dismissed: (id) => dismissed.has(id),
    dismiss: (id) => setDismissed((d) => new Set(d).add(id)),
  };
}
