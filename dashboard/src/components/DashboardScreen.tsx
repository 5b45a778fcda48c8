import { useEffect, type ReactNode } from 'react';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { LogOut, RefreshCw } from './icons';
import { Announcer } from '../lib/announce';
import { apiClient, failureText, type PackageRecord, type Status } from '../lib/api';
import { busyButton } from '../lib/busy';
import { packageFacts, usePackages } from '../lib/packages';
import { HOST_KEY, PACKAGES_KEY, STATUS_KEY } from '../lib/queryClient';
import { signOut } from '../lib/session';
import { summaryInterval, useAvailability, type Availability } from '../lib/summary';
import { rowKeys } from '../lib/units';
import { useJobs, useSummaryAfterJobs } from '../lib/jobs';
import { CheckForUpdates } from './CheckForUpdates';
import { PackageCard } from './PackageCard';
import { ServiceRow } from './ServiceRow';
import { TimerRow } from './TimerRow';
import { UpdatedAgo } from './UpdatedAgo';

function Section({
  title,
  unavailable = '',
  action,
  children,
}: {
  title: string;
  unavailable?: string;
  action?: ReactNode;
  children?: ReactNode;
}) {
  return (
    <section aria-label={title}>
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

function Sections({
  status,
  records,
  unavailable,
}: {
  status: Status;
  records: PackageRecord[] | undefined;
  unavailable: Availability;
}) {
  const { systemd: systemdUnavailable, packages: packagesUnavailable } = unavailable;
  return (
    <>
      {status.packages.length > 0 && (
        <Section title="Packages" unavailable={packagesUnavailable} action={<CheckForUpdates />}>
          <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
            {rowKeys(status.packages.map((p) => p.name)).map((key, i) => (
              <PackageCard
                key={key}
                pkg={status.packages[i]}
                facts={packageFacts(status.packages[i], records)}
                unknown={packagesUnavailable !== ''}
              />
            ))}
          </div>
        </Section>
      )}
      {(status.services.length > 0 || systemdUnavailable !== '') && (
        <Section title="Services" unavailable={systemdUnavailable}>
          <div className="flex flex-col gap-2">
            {rowKeys(status.services.map((s) => s.name)).map((key, i) => (
              <ServiceRow key={key} service={status.services[i]} />
            ))}
          </div>
        </Section>
      )}
      {(status.timers.length > 0 || systemdUnavailable !== '') && (
        <Section title="Timers" unavailable={systemdUnavailable}>
          <div className="flex flex-col gap-2">
            {rowKeys(status.timers.map((t) => t.name)).map((key, i) => (
              <TimerRow key={key} timer={status.timers[i]} />
            ))}
          </div>
        </Section>
      )}
    </>
  );
}

const headerButton =
  'flex min-h-11 items-center gap-1.5 rounded-lg text-sm text-soft transition-colors duration-150 not-aria-disabled:hover:text-fg aria-disabled:opacity-40 sm:min-h-0';

export function DashboardScreen() {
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
  useSummaryAfterJobs(useJobs().data);
  const refreshing = isFetching && data !== undefined;
  const queryClient = useQueryClient();
  const refresh = () => {
    void refetch();
    void queryClient.invalidateQueries({ queryKey: PACKAGES_KEY });
  };

  return (
    <Announcer>
      <div className="min-h-screen bg-page text-fg">
        <header className="flex items-center justify-between border-b border-line px-6 py-4">
          <div>
            <h1 className="text-lg font-semibold tracking-tight">
              Tarnwick
              {hostname !== '' && (
                <span data-testid="hostname" className="ml-2 font-mono text-base font-normal text-soft">
                  {hostname}
                </span>
              )}
            </h1>
            <UpdatedAgo at={dataUpdatedAt} />
          </div>
          <div className="flex items-center gap-3">
            <button type="button" className={headerButton} {...busyButton(refreshing, refresh)}>
              <RefreshCw size={14} className={refreshing ? 'animate-spin' : undefined} />
              Refresh
            </button>
            <button type="button" className={headerButton} onClick={signOut}>
              <LogOut size={14} />
              Sign out
            </button>
          </div>
        </header>
        {host?.rebootRequired && (
          <div
            data-testid="reboot-banner"
            className="mx-auto mt-6 max-w-5xl px-6 text-sm wrap-break-word text-warn"
          >
            Reboot required
            {host.rebootPackages.length > 0 ? ` by ${host.rebootPackages.join(', ')}` : ''}
          </div>
        )}
        {isError && (
          <div
            role="alert"
            className="mx-auto mt-6 flex max-w-5xl flex-wrap items-center gap-x-4 gap-y-2 px-6 text-sm text-bad"
          >
            <p className="min-w-0 flex-1 wrap-break-word">
              The summary could not be loaded: {failureText(error, 'no reply')}
              {data !== undefined && ` Shown: the summary of ${new Date(dataUpdatedAt).toLocaleTimeString()}.`}
            </p>
            <button
              type="button"
              className="min-h-11 rounded-lg border border-red-500/25 bg-red-500/15 px-3 py-1 text-sm transition-colors duration-150 not-aria-disabled:hover:bg-red-500/25 aria-disabled:opacity-40 sm:min-h-0"
              {...busyButton(isFetching, () => void refetch())}
            >
              Retry
            </button>
          </div>
        )}
        <main className="mx-auto flex max-w-5xl flex-col gap-10 px-6 py-8">
          {isFetching && data === undefined && <p className="text-sm text-soft">Loading…</p>}
          {data !== undefined && <Sections status={data} records={packages.data} unavailable={unavailable} />}
        </main>
      </div>
    </Announcer>
  );
}
