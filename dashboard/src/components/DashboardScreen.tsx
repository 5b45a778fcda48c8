import type { ReactNode } from 'react';
import { useQuery } from '@tanstack/react-query';
import { useNavigate } from 'react-router';
import { LogOut, RefreshCw } from 'lucide-react';
import { apiClient } from '../lib/api';
import { STATUS_KEY } from '../lib/queryClient';
import { busyButton } from '../lib/busy';
import { signOut } from '../lib/session';
import { rowKeys } from '../lib/units';
import { PackageCard } from './PackageCard';
import { ServiceRow } from './ServiceRow';
import { TimerRow } from './TimerRow';

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section aria-label={title}>
      <h2 className="mb-4 text-xs font-semibold tracking-widest text-zinc-500 uppercase">{title}</h2>
      {children}
    </section>
  );
}

const headerButton =
  'flex items-center gap-1.5 rounded-lg text-sm text-zinc-400 transition-colors duration-150 not-aria-disabled:hover:text-white aria-disabled:opacity-40';

export function DashboardScreen() {
  const navigate = useNavigate();
  const { data, isFetching, refetch } = useQuery({
    queryKey: STATUS_KEY,
    queryFn: ({ signal }) => apiClient.getStatus(signal),
  });
  const refreshing = isFetching && data !== undefined;

  return (
    <div className="min-h-screen bg-zinc-950 text-white">
      <header className="flex items-center justify-between border-b border-zinc-800 px-6 py-4">
        <h1 className="text-lg font-semibold tracking-tight">Tarnwick</h1>
        <div className="flex items-center gap-3">
          <button type="button" className={headerButton} {...busyButton(refreshing, () => void refetch())}>
            <RefreshCw size={14} className={refreshing ? 'animate-spin' : undefined} />
            Refresh
          </button>
          <button type="button" className={headerButton} onClick={() => signOut(navigate)}>
            <LogOut size={14} />
            Sign out
          </button>
        </div>
      </header>
      <main className="mx-auto flex max-w-5xl flex-col gap-10 px-6 py-8">
        {isFetching && data === undefined && <p className="text-sm text-zinc-500">Loading…</p>}
        {data !== undefined && data.packages.length > 0 && (
          <Section title="Packages">
            <div className="grid grid-cols-1 gap-3 sm:grid-cols-2 lg:grid-cols-3">
              {rowKeys(data.packages.map((p) => p.name)).map((key, i) => (
                <PackageCard key={key} pkg={data.packages[i]} />
              ))}
            </div>
          </Section>
        )}
        {data !== undefined && data.services.length > 0 && (
          <Section title="Services">
            <div className="flex flex-col gap-2">
              {rowKeys(data.services.map((s) => s.name)).map((key, i) => (
                <ServiceRow key={key} service={data.services[i]} />
              ))}
            </div>
          </Section>
        )}
        {data !== undefined && data.timers.length > 0 && (
          <Section title="Timers">
            <div className="flex flex-col gap-2">
              {rowKeys(data.timers.map((t) => t.name)).map((key, i) => (
                <TimerRow key={key} timer={data.timers[i]} />
              ))}
            </div>
          </Section>
        )}
      </main>
    </div>
  );
}
