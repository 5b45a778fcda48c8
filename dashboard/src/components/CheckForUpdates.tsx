import { RefreshCw } from './icons';
import { apiClient } from '../lib/api';
import { useItemAction } from '../lib/actions';
import { busyButton } from '../lib/busy';
import { jobRunning, refreshFailure, refreshJob, useJobs } from '../lib/jobs';
import { JOBS_KEY } from '../lib/queryClient';
import { StatusLine } from './StatusLine';

const calls = { refresh: apiClient.refreshPackages };

// Asks PackageKit to fetch the update lists again; the summary is read anew
// once that job has ended.
export function CheckForUpdates() {
  const refresh = useItemAction('packages', calls, 'Check for updates failed', JOBS_KEY);
  const job = refreshJob(useJobs().data);
  const running = job !== undefined && jobRunning(job);
  const busy = refresh.pending !== null || running;
  const jobError = refreshFailure(job);
  const refused = refresh.failure;
  return (
    <div className="flex flex-col items-end">
      <button
        type="button"
        className="flex min-h-11 items-center gap-1.5 rounded-lg text-xs text-soft transition-colors duration-150 not-aria-disabled:hover:text-fg aria-disabled:opacity-40 sm:min-h-0"
        {...busyButton(busy, () => refresh.run('refresh'))}
      >
        <RefreshCw size={12} className={busy ? 'animate-spin' : undefined} />
        Check for updates
      </button>
      {refused !== null ? (
        <StatusLine text={`Could not check for updates: ${refused.text}`} tone="bad" detail={refused.detail} />
      ) : (
        <StatusLine text={jobError} tone="bad" />
      )}
    </div>
  );
}
