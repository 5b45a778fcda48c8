import { useEffect, useRef, useState } from 'react';
import { CircleArrowUp, CircleCheck, CircleHelp, CircleMinus, CircleX, RotateCw, X } from './icons';
import { apiClient, type Job, type PackageResponse } from '../lib/api';
import { useAnnounce } from '../lib/announce';
import { rowId } from '../lib/attention';
import type { JobMemory } from '../lib/jobMemory';
import type { PackageFacts } from '../lib/packages';
import { packageLine, type PackageIcon, type PackageInputs } from '../lib/packageState';
import { useItemAction } from '../lib/actions';
import { busyButton } from '../lib/busy';
import { JOBS_KEY } from '../lib/queryClient';
import { rowFrame } from './RowBody';
import { StatusLine } from './StatusLine';
import { UpdateSheet } from './UpdateSheet';

const icons: Record<PackageIcon, { icon: typeof CircleCheck; label: string; colour: string; spin?: boolean }> = {
  update: { icon: CircleArrowUp, label: 'Update available', colour: 'text-warn' },
  check: { icon: CircleCheck, label: 'Up to date', colour: 'text-ok' },
  unknown: { icon: CircleHelp, label: 'Update state unknown', colour: 'text-soft' },
  absent: { icon: CircleMinus, label: 'Not installed', colour: 'text-soft' },
  busy: { icon: RotateCw, label: 'Updating', colour: 'text-busy', spin: true },
  failed: { icon: CircleX, label: 'Update failed', colour: 'text-bad' },
};

const calls = { update: apiClient.updatePackage };

// The inputs of a card's line that do not depend on the card's own request.
export function packageInputs(
  pkg: PackageResponse,
  facts: PackageFacts,
  unknown: boolean,
  job: Job | undefined,
  memory: JobMemory,
  summaryAt: number,
): PackageInputs {
  return {
    pkg,
    facts,
    unknown,
    job,
    jobEndSeenAt: job && memory.endSeenAt(job.id),
    jobVersion: job && memory.version(job.id),
    dismissed: job !== undefined && memory.dismissed(job.id),
    jobPercentage: job ? memory.percentage(job) : null,
    summaryAt,
    requesting: false,
    refused: null,
    refusedAt: 0,
  };
}

// One package: its icon, name and one line of where it stands (lib/packageState.ts).
export function PackageCard({ inputs, memory, highlighted = false }: { inputs: PackageInputs; memory: JobMemory; highlighted?: boolean }) {
  const { pkg, job } = inputs;
  const update = useItemAction(pkg.name, calls, 'Update failed', JOBS_KEY);
  const [asking, setAsking] = useState(false);
  const line = packageLine({
    ...inputs,
    requesting: update.pending !== null,
    refused: update.failure,
    refusedAt: update.failedAt,
  });
  const locked = line.kind === 'sending' || line.kind === 'running';
  const card = useRef<HTMLDivElement>(null);
  const announce = useAnnounce();

  // A job this page saw running is announced once it has ended.
  const seenRunning = useRef<string | null>(null);
  useEffect(() => {
    if (line.kind === 'running' && job) seenRunning.current = job.id;
    else if (line.kind === 'outcome' && job && seenRunning.current === job.id) {
      seenRunning.current = null;
      announce(`${pkg.name}: ${line.text}`);
    }
  }, [line.kind, line.text, job, pkg.name, announce]);

  // The Update button goes once the package is up to date. If the focus went
  // with it, the card takes it, rather than the keyboard starting over at the
  // top of the page.
  useEffect(() => {
    const el = card.current!;
    const away = (e: FocusEvent) => {
      const button = e.target as HTMLElement;
      if (!button.matches('button[data-update]') || e.relatedTarget !== null) return;
      setTimeout(() => {
        if (!button.isConnected && (document.activeElement === document.body || document.activeElement === null))
          el.focus();
      });
    };
    el.addEventListener('focusout', away);
    return () => el.removeEventListener('focusout', away);
  }, []);

  const Icon = icons[line.icon];
  return (
    <div
      data-testid="package-card"
      data-name={pkg.name}
      data-state={line.kind}
      data-highlighted={highlighted || undefined}
      id={rowId('package', pkg.name)}
      ref={card}
      tabIndex={-1}
      className={`flex items-start gap-3 p-4 ${rowFrame(highlighted)}`}
    >
      <div className="min-w-0 flex-1">
        <div className="flex items-center gap-2">
          <Icon.icon
            size={15}
            aria-label={Icon.label}
            className={`shrink-0 ${Icon.colour} ${Icon.spin ? 'animate-spin' : ''}`}
          />
          <span className="truncate font-mono text-sm text-fg" title={pkg.name}>
            {pkg.name}
          </span>
          {line.security && (
            <span
              data-testid="security-badge"
              className="shrink-0 rounded-full border border-red-500/25 bg-red-500/15 px-2 py-0.5 text-xs leading-4 text-bad"
            >
              security
            </span>
          )}
        </div>
        <div
          className="pl-5"
          data-testid={line.kind === 'running' ? 'job-progress' : line.kind === 'outcome' ? 'job-outcome' : 'package-line'}
        >
          <StatusLine text={line.text} tone={line.tone} detail={line.detail} />
          {line.kind === 'running' && (
            <div
              role="progressbar"
              aria-label={`Updating ${pkg.name}: ${line.text}`}
              aria-valuemin={0}
              aria-valuemax={100}
              aria-valuenow={line.percentage ?? undefined}
              className="mt-1.5 h-1.5 overflow-hidden rounded-full bg-field"
            >
              <div
                className={`h-full rounded-full bg-busy transition-[width] duration-300 ${line.percentage === null ? 'w-1/3 animate-pulse' : ''}`}
                style={line.percentage !== null ? { width: `${line.percentage}%` } : undefined}
              />
            </div>
          )}
        </div>
      </div>
      {line.offerUpdate && (
        <button
          type="button"
          aria-label={`Update ${pkg.name}`}
          data-update
          {...busyButton(locked, () => setAsking(true))}
          className="min-h-11 min-w-16 shrink-0 rounded-lg border border-amber-500/20 bg-amber-500/10 px-3 py-1 text-xs text-warn transition-colors duration-150 not-aria-disabled:hover:bg-amber-500/20 aria-disabled:opacity-40 sm:min-h-0"
        >
          {locked ? '…' : 'Update'}
        </button>
      )}
      {line.kind === 'outcome' && job !== undefined && !line.offerUpdate && (
        <button
          type="button"
          aria-label={`Dismiss the outcome for ${pkg.name}`}
          onClick={() => memory.dismiss(job.id)}
          className="-my-3 -mr-2 flex min-h-11 min-w-11 shrink-0 items-center justify-center text-soft hover:text-fg sm:m-0 sm:min-h-0 sm:min-w-0"
        >
          <X size={12} />
        </button>
      )}
      {asking && (
        <UpdateSheet
          name={pkg.name}
          line={line}
          onClose={() => setAsking(false)}
          returnFocus={() => card.current?.querySelector<HTMLElement>('button[data-update]') ?? card.current}
          onConfirm={() => {
            setAsking(false);
            update.run('update');
          }}
        />
      )}
    </div>
  );
}
