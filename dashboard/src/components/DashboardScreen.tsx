import { useEffect, useState, type ReactNode } from 'react';
import { useQueries, useQuery, useQueryClient } from '@tanstack/react-query';
import { LogOut, RefreshCw } from './icons';
import { Announcer } from '../lib/announce';
import { apiClient, type Host, type Job, type PackageRecord, type Status } from '../lib/api';
import { attentionItems, PACKAGES_SECTION, type AttentionItem } from '../lib/attention';
import { busyButton } from '../lib/busy';
import { useConnection, type ConnectionView } from '../lib/connection';
import { factsQuery } from '../lib/facts';
import { describeFailure } from '../lib/failure';
import { useJobMemory, type JobMemory } from '../lib/jobMemory';
import { packageJob, refreshFailure, refreshJob, useJobs, useSummaryAfterJobs } from '../lib/jobs';
import { packageLine, type PackageInputs } from '../lib/packageState';
import { packageFacts, usePackages } from '../lib/packages';
import { HOST_KEY, PACKAGES_KEY, STATUS_KEY } from '../lib/queryClient';
import { signOut } from '../lib/session';
import { summaryInterval, useAvailability, type Availability } from '../lib/summary';
import { rowKeys } from '../lib/units';
import type { UnitFacts } from '../lib/unitState';
import { AttentionStrip } from './AttentionStrip';
import { CheckForUpdates } from './CheckForUpdates';
import { ConnectionIndicator } from './ConnectionIndicator';
import { EmptyConfiguration } from './EmptyConfiguration';
import { PackageCard, packageInputs } from './PackageCard';
import { ServiceRow } from './ServiceRow';
import { TimerRow } from './TimerRow';

// The header and the main column share one centred column, so that their
// edges line up at every window width.
const column = 'mx-auto w-full max-w-5xl px-6';

function Section({
  title,
  id,
  unavailable = '',
  action,
  children,
}: {
  title: string;
  id?: string;
  unavailable?: string;
  action?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section aria-label={title} id={id} tabIndex={id !== undefined ? -1 : undefined} className="scroll-mt-4 outline-none">
      <div className="mb-4 flex items-start justify-between gap-3">
        <h2 className="text-xs font-semibold tracking-widest text-soft uppercase">{title}</h2>
        {action}
      </div>
      {unavailable !== '' && (
        <p data-testid="unavailable" className="mb-3 text-sm wrap-break-word text-bad">
          Unavailable: {unavailable}
        </p>
      )}
      {children}
    </section>
  );
}

interface SectionsProps {
  status: Status;
  summaryAt: number;
  packages: PackageInputs[];
  memory: JobMemory;
  unavailable: Availability;
  highlight: string | null;
}

function Sections({ status, summaryAt, packages, memory, unavailable, highlight }: SectionsProps) {
  const { systemd: systemdUnavailable, packages: packagesUnavailable } = unavailable;
  const lit = (kind: string, name: string) => highlight === `${kind}-${name}`;
  return (
    <>
      {status.packages.length > 0 && (
        <Section
          title="Packages"
          id={PACKAGES_SECTION}
          unavailable={packagesUnavailable}
          action={<CheckForUpdates />}
        >
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
            {rowKeys(status.packages.map((p) => p.name)).map((key, i) => (
              <PackageCard
                key={key}
                inputs={packages[i]}
                memory={memory}
                highlighted={lit('package', status.packages[i].name)}
              />
            ))}
          </div>
        </Section>
      )}
      {(status.services.length > 0 || systemdUnavailable !== '') && (
        <Section title="Services" unavailable={systemdUnavailable}>
          <div className="flex flex-col gap-2">
            {rowKeys(status.services.map((s) => s.name)).map((key, i) => (
              <ServiceRow
                key={key}
                service={status.services[i]}
                summaryAt={summaryAt}
                highlighted={lit('service', status.services[i].name)}
              />
            ))}
          </div>
        </Section>
      )}
      {(status.timers.length > 0 || systemdUnavailable !== '') && (
        <Section title="Timers" unavailable={systemdUnavailable}>
          <div className="flex flex-col gap-2">
            {rowKeys(status.timers.map((t) => t.name)).map((key, i) => (
              <TimerRow
                key={key}
                timer={status.timers[i]}
                summaryAt={summaryAt}
                highlighted={lit('timer', status.timers[i].name)}
              />
            ))}
          </div>
        </Section>
      )}
    </>
  );
}

// Why the page is not current, in a sentence; what the server or the
// browser said is kept behind it.
function ConnectionProblem({
  view,
  error,
  shownAt,
  retrying,
  onRetry,
}: {
  view: ConnectionView;
  error: unknown;
  shownAt: number | null;
  retrying: boolean;
  onRetry: () => void;
}) {
  const failure = describeFailure(view.failure ?? error);
  const shown = shownAt !== null ? ` Showing the state of ${new Date(shownAt).toLocaleTimeString()}.` : '';
  return (
    <div
      role="alert"
      data-testid="connection-problem"
      className="flex flex-wrap items-center gap-x-4 gap-y-2 rounded-xl border border-l-4 border-red-500/40 bg-card px-4 py-3 text-sm text-bad"
    >
      <div className="min-w-0 flex-1">
        <p className="wrap-break-word">
          {failure.text}
          {shown} Retrying…
        </p>
        {failure.detail !== '' && (
          <details className="mt-1 text-xs text-soft">
            <summary className="cursor-pointer">Details</summary>
            <p data-testid="failure-detail" className="mt-0.5 font-mono wrap-anywhere">
              {failure.detail}
            </p>
          </details>
        )}
      </div>
      {/* Never locked: a press while an automatic attempt runs starts one anew. */}
      <button
        type="button"
        aria-busy={retrying || undefined}
        className="min-h-11 rounded-lg border border-field bg-card px-3 py-1 text-sm text-fg transition-colors duration-150 hover:bg-line sm:min-h-0"
        onClick={onRetry}
      >
        Retry now
      </button>
    </div>
  );
}

// The failed units' facts, shared with their rows through the cache.
function useFailedFacts(status: Status | undefined): (kind: 'service' | 'timer', name: string) => UnitFacts | undefined {
  const failed = [
    ...(status?.services ?? []).filter((s) => s.activeState === 'failed').map((u) => factsQuery('service', u)),
    ...(status?.timers ?? []).filter((t) => t.activeState === 'failed').map((u) => factsQuery('timer', u)),
  ];
  const results = useQueries({ queries: failed });
  return (kind, name) => {
    const i = failed.findIndex((q) => q.queryKey[1] === kind && q.queryKey[2] === name);
    return i >= 0 ? results[i].data : undefined;
  };
}

function useAttention(
  status: Status | undefined,
  host: Host | undefined,
  packages: PackageInputs[],
  jobs: Job[] | undefined,
): AttentionItem[] {
  const facts = useFailedFacts(status);
  if (status === undefined) return [];
  const lines = packages.map((p) => ({ name: p.pkg.name, line: packageLine(p), facts: p.facts, pkg: p.pkg }));
  return attentionItems({
    status,
    host,
    facts,
    failedUpdates: lines
      .filter((l) => l.line.kind === 'outcome' && l.line.tone === 'bad')
      .map((l) => ({ name: l.name, text: l.line.text })),
    refreshFailure: refreshFailure(refreshJob(jobs)),
    securityUpdates: lines
      .filter((l) => l.line.security)
      .map((l) => ({
        name: l.name,
        versions: l.facts.installed && l.pkg.newVersion ? `${l.facts.installed} → ${l.pkg.newVersion}` : '',
      })),
    managedPackages: new Set(status.packages.map((p) => p.name)),
  });
}

// The highlighted row: the one an attention link led to, until the focus
// leaves it.
function useHighlight(): [string | null, (target: string) => void] {
  const [highlight, setHighlight] = useState<string | null>(null);
  useEffect(() => {
    if (highlight === null) return;
    const away = (e: FocusEvent) => {
      if (!document.getElementById(highlight)?.contains(e.target as Node)) setHighlight(null);
    };
    document.addEventListener('focusin', away);
    return () => document.removeEventListener('focusin', away);
  }, [highlight]);
  const go = (target: string) => {
    const row = document.getElementById(target);
    if (row === null) return;
    setHighlight(target);
    const still = matchMedia('(prefers-reduced-motion: reduce)').matches;
    row.scrollIntoView({ block: 'center', behavior: still ? 'auto' : 'smooth' });
    row.focus({ preventScroll: true });
  };
  return [highlight, go];
}

const headerButton =
  'flex min-h-11 items-center gap-1.5 rounded-lg text-sm text-soft transition-colors duration-150 not-aria-disabled:hover:text-fg aria-disabled:opacity-40 sm:min-h-0';

function packageRows(
  status: Status | undefined,
  records: PackageRecord[] | undefined,
  unknown: boolean,
  jobs: Job[] | undefined,
  memory: JobMemory,
  summaryAt: number,
): PackageInputs[] {
  return (status?.packages ?? []).map((pkg) =>
    packageInputs(pkg, packageFacts(pkg, records), unknown, packageJob(jobs, pkg.name), memory, summaryAt),
  );
}

export function DashboardScreen() {
  const connection = useConnection();
  const { data, error, isError, isFetching, refetch, dataUpdatedAt } = useQuery({
    queryKey: STATUS_KEY,
    queryFn: ({ signal }) => apiClient.getStatus(signal),
    refetchInterval: (query) => summaryInterval(query.state.data),
  });
  const unavailable = useAvailability(data, dataUpdatedAt);
  const packages = usePackages();
  // Asked alongside the summary; the page works on without it.
  const host = useQuery({ queryKey: HOST_KEY, queryFn: ({ signal }) => apiClient.getHost(signal) }).data;
  const hostname = host?.hostname ?? '';
  useEffect(() => {
    document.title = hostname !== '' ? `${hostname} · Tarnwick` : 'Tarnwick';
  }, [hostname]);
  const jobs = useJobs({ poll: true }).data;
  useSummaryAfterJobs(jobs);
  const memory = useJobMemory(jobs, data?.packages ?? []);
  const rows = packageRows(data, packages.data, unavailable.packages !== '', jobs, memory, dataUpdatedAt);
  const attention = useAttention(data, host, rows, jobs);
  const [highlight, go] = useHighlight();
  const refreshing = isFetching && data !== undefined;
  const queryClient = useQueryClient();
  const refresh = () => {
    void refetch();
    void queryClient.invalidateQueries({ queryKey: PACKAGES_KEY });
  };
  const failing = connection.kind === 'reconnecting' || connection.kind === 'offline' || isError;
  const empty =
    data !== undefined &&
    data.packages.length === 0 &&
    data.services.length === 0 &&
    data.timers.length === 0 &&
    !unavailable.checking &&
    unavailable.systemd === '';

  return (
    <Announcer>
      <div className="min-h-screen bg-page text-fg">
        <header className="border-b border-line">
          <div className={`${column} flex flex-wrap items-center justify-between gap-x-4 gap-y-2 py-4`}>
            <div className="min-w-0">
              <h1 className="text-lg font-semibold tracking-tight wrap-break-word">
                Tarnwick
                {hostname !== '' && (
                  <span data-testid="hostname" className="ml-2 font-mono text-base font-normal text-soft">
                    {hostname}
                  </span>
                )}
              </h1>
              <ConnectionIndicator view={connection} dataAt={dataUpdatedAt} />
            </div>
            <div className="ml-auto flex items-center gap-3">
              <button type="button" className={headerButton} {...busyButton(refreshing, refresh)}>
                <RefreshCw size={14} className={refreshing ? 'animate-spin' : undefined} />
                Refresh
              </button>
              <button type="button" className={headerButton} onClick={signOut}>
                <LogOut size={14} />
                Sign out
              </button>
            </div>
          </div>
        </header>
        <main className={`${column} flex flex-col gap-10 py-8`}>
          {failing && (
            <ConnectionProblem
              view={connection}
              error={error}
              shownAt={data !== undefined ? dataUpdatedAt : null}
              retrying={isFetching}
              onRetry={() => void refetch()}
            />
          )}
          {isFetching && data === undefined && <p className="text-sm text-soft">Loading…</p>}
          {data !== undefined && !empty && <AttentionStrip items={attention} onGo={go} />}
          {empty && <EmptyConfiguration />}
          {data !== undefined && (
            <Sections
              status={data}
              summaryAt={dataUpdatedAt}
              packages={rows}
              memory={memory}
              unavailable={unavailable}
              highlight={highlight}
            />
          )}
        </main>
      </div>
    </Announcer>
  );
}
