import { useEffect, useRef, useState } from 'react';
import { CircleArrowUp, CircleCheck, CircleHelp, CircleMinus, X } from './icons';
import { apiClient, type Job, type PackageResponse } from '../lib/api';
import type { PackageFacts } from '../lib/packages';
import { useItemAction } from '../lib/actions';
import { busyButton } from '../lib/busy';
import { jobRunning, outcomeText, packageJob, progressText, useJobs } from '../lib/jobs';
import { JOBS_KEY } from '../lib/queryClient';
import { ItemError } from './ItemError';

function Progress({ job }: { job: Job }) {
  const text = progressText(job);
  return (
    <div data-testid="job-progress" className="mt-2 pl-5">
      <div
        role="progressbar"
        aria-label={`Updating: ${text}`}
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={job.percentage ?? undefined}
        className="h-1.5 overflow-hidden rounded-full bg-field"
      >
        <div
          className={`h-full rounded-full bg-busy transition-[width] duration-300 ${job.percentage === null ? 'w-1/3 animate-pulse' : ''}`}
          style={job.percentage !== null ? { width: `${job.percentage}%` } : undefined}
        />
      </div>
      <p className="mt-1 text-xs text-soft">{text}</p>
    </div>
  );
}

function Outcome({ job, version, onDismiss }: { job: Job; version?: string; onDismiss: () => void }) {
  const { text, failed } = outcomeText(job, version);
  return (
    <div data-testid="job-outcome" className="mt-2 flex items-start gap-1 pl-5">
      <p className={`min-w-0 flex-1 text-xs wrap-break-word ${failed ? 'text-bad' : 'text-ok'}`}>{text}</p>
      <button
        type="button"
        aria-label="Dismiss"
        onClick={onDismiss}
        className="-my-3 -mr-2 flex min-h-11 min-w-11 shrink-0 items-center justify-center text-soft hover:text-fg sm:m-0 sm:min-h-0 sm:min-w-0"
      >
        <X size={12} />
      </button>
    </div>
  );
}

const calls = { update: apiClient.updatePackage };

// `unknown`: the update list could not be read, so "no update" means nothing.
// `facts`: what the package list adds, when it could be read.
export function PackageCard({
  pkg,
  facts = { security: false },
  unknown = false,
}: {
  pkg: PackageResponse;
  facts?: PackageFacts;
  unknown?: boolean;
}) {
  const update = useItemAction(pkg.name, calls, 'Update failed', JOBS_KEY);
  // The host does not have it, so there is nothing to be up to date.
  const notInstalled = !pkg.hasUpdate && !unknown && facts.installed === null;
  const job = packageJob(useJobs().data, pkg.name);
  const running = job !== undefined && jobRunning(job);
  // A second transaction for the same package is never started from here:
  // the button stays locked from the press until the job has ended.
  const pending = update.pending !== null || running;
  // The version each job went to: once it is installed, the summary no longer names it.
  const versions = useRef(new Map<string, string>());
  if (running && pkg.newVersion && !versions.current.has(job.id)) versions.current.set(job.id, pkg.newVersion);
  const [dismissed, setDismissed] = useState('');
  const card = useRef<HTMLDivElement>(null);
  const buttonHadFocus = useRef(false);

  // The Update button goes once the package is up to date. If the focus went
  // with it, the card takes it, rather than the keyboard starting over at the
  // top of the page.
  useEffect(() => {
    if (pkg.hasUpdate || !buttonHadFocus.current) return;
    buttonHadFocus.current = false;
    if (document.activeElement === document.body || document.activeElement === null) card.current?.focus();
  }, [pkg.hasUpdate]);

  return (
    <div
      data-testid="package-card"
      data-name={pkg.name}
      ref={card}
      tabIndex={-1}
      className="flex items-start gap-3 rounded-xl border border-line bg-card p-4"
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          {pkg.hasUpdate ? (
            <CircleArrowUp size={15} aria-label="Update available" className="shrink-0 text-warn" />
          ) : unknown ? (
            <CircleHelp size={15} aria-label="Update state unknown" className="shrink-0 text-soft" />
          ) : notInstalled ? (
            <CircleMinus size={15} aria-label="Not installed" className="shrink-0 text-soft" />
          ) : (
            <CircleCheck size={15} aria-label="Up to date" className="shrink-0 text-ok" />
          )}
          <span className="truncate font-mono text-sm text-fg" title={pkg.name}>
            {pkg.name}
          </span>
          {facts.security && (
            <span
              data-testid="security-badge"
              className="shrink-0 rounded-full border border-red-500/25 bg-red-500/15 px-2 py-0.5 text-xs leading-4 text-bad"
            >
              security
            </span>
          )}
        </div>
        {pkg.hasUpdate && pkg.newVersion && (
          <p data-testid="package-versions" className="mt-1 truncate pl-5 text-xs text-warn">
            {facts.installed ? `${facts.installed} → ${pkg.newVersion}` : `→ ${pkg.newVersion}`}
          </p>
        )}
        {!pkg.hasUpdate && !unknown && facts.installed !== undefined && (
          <p data-testid="package-versions" className="mt-1 truncate pl-5 text-xs text-soft">
            {facts.installed === null ? 'not installed' : `${facts.installed} installed`}
          </p>
        )}
        {running && <Progress job={job} />}
        {job !== undefined && !running && dismissed !== job.id && (
          <Outcome job={job} version={versions.current.get(job.id)} onDismiss={() => setDismissed(job.id)} />
        )}
        <ItemError error={update.error} />
      </div>
      {pkg.hasUpdate && (
        <button
          type="button"
          aria-label="Update"
          onFocus={() => (buttonHadFocus.current = true)}
          onBlur={(e) => {
            // Focus moved on to another control; going away with the button is no move.
            if (e.relatedTarget !== null) buttonHadFocus.current = false;
          }}
          {...busyButton(pending, () => update.run('update'))}
          className="min-h-11 min-w-16 shrink-0 rounded-lg sm:min-h-0 border border-amber-500/20 bg-amber-500/10 px-3 py-1 text-xs text-warn transition-colors duration-150 not-aria-disabled:hover:bg-amber-500/20 aria-disabled:opacity-40"
        >
          {pending ? '…' : 'Update'}
        </button>
      )}
    </div>
  );
}
